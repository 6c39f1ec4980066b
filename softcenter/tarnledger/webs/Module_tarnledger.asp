<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="X-UA-Compatible" content="IE=Edge"/>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8"/>
<meta http-equiv="Pragma" content="no-cache"/>
<meta http-equiv="Expires" content="-1"/>
<link rel="shortcut icon" href="images/favicon.png"/>
<link rel="icon" href="images/favicon.png"/>
<title>软件中心 - TARN 账本助手</title>
<link rel="stylesheet" type="text/css" href="index_style.css"/>
<link rel="stylesheet" type="text/css" href="form_style.css"/>
<link rel="stylesheet" type="text/css" href="usp_style.css"/>
<link rel="stylesheet" type="text/css" href="css/element.css"/>
<link rel="stylesheet" type="text/css" href="/res/softcenter.css"/>
<link rel="stylesheet" type="text/css" href="/res/tarnledger.css"/>
<script type="text/javascript" src="/state.js"></script>
<script type="text/javascript" src="/popup.js"></script>
<script type="text/javascript" src="/help.js"></script>
<script type="text/javascript" src="/general.js"></script>
<script type="text/javascript" src="/res/softcenter.js"></script>
<script type="text/javascript">
var tarnLedgerRouter = {
	lang: '<% nvram_get("preferred_lang"); %>',
	lanAddress: '<% nvram_get("lan_ipaddr"); %>'
};
</script>
<script type="text/javascript" src="/res/tarnledger_softcenter.js"></script>
<script type="text/javascript" src="/res/tarnledger.js"></script>
</head>
<body id="app" skin="<% nvram_get("sc_skin"); %>" onload="init();">
<div id="TopBanner"></div>
<div id="Loading" class="popup_bg"></div>
<table class="content" align="center" cellpadding="0" cellspacing="0">
<tr>
	<td width="17">&nbsp;</td>
	<td valign="top" width="202">
		<div id="mainMenu"></div>
		<div id="subMenu"></div>
	</td>
	<td valign="top">
		<div id="tabMenu" class="submenuBlock"></div>
		<table width="98%" border="0" align="left" cellpadding="0" cellspacing="0">
		<tr><td align="left" valign="top">
			<table width="760px" border="0" cellpadding="5" cellspacing="0" class="FormTitle" id="FormTitle">
			<tr><td id="tl_title_box" colspan="3" valign="top">
				<div>&nbsp;</div>
				<div class="formfonttitle tl-title"><span data-t="title">TARN 账本助手</span>
					<span class="tl-dim" id="tl_version"></span>
					<a class="tl-back" id="tl_back" href="/Module_Softcenter.asp" data-t="back">返回软件中心</a>
				</div>
				<div class="splitLine tl-split"></div>
				<div class="SimpleNote tl-note" data-t="intro">路由器用自己的密钥给每次心跳签名，登记到 TARN 账本。</div>
				<div id="tl_notice"><div class="tl-notice-title" id="tl_notice_title"></div><div class="tl-notice-hint" id="tl_notice_hint"></div><details id="tl_details" style="display:none"><summary data-t="details">Details</summary><div class="tl-notice-agent" id="tl_notice_agent"></div></details></div>

				<table class="FormTable tl-table" id="tl_status_table">
					<thead><tr><td colspan="2" data-t="statusHead">运行状态</td></tr></thead>
					<tr><th data-t="service">助手进程</th><td id="tl_service">…</td></tr>
					<tr><th data-t="address">助手地址</th><td><span class="tl-mono" id="tl_address">—</span><input class="tl-button tl-small" type="button" id="tl_copy" data-tv="copy" value="复制" onclick="tarnLedger.copyAddress();"/><span id="tl_copied" class="tl-good"></span></td></tr>
					<tr><th data-t="registration">账本登记</th><td id="tl_registered">—</td></tr>
					<tr><th data-t="lastOk">上次成功心跳</th><td id="tl_last_ok">—</td></tr>
					<tr><th data-t="lastAttempt">上次尝试</th><td id="tl_last_attempt">—</td></tr>
					<tr><th data-t="nextAttempt">下次尝试</th><td id="tl_next_attempt">—</td></tr>
					<tr><th data-t="seq">序号</th><td id="tl_seq">—</td></tr>
					<tr><th data-t="beacon">局域网信标</th><td id="tl_beacon_shown">—</td></tr>
				</table>
				<div class="tl-hint tl-zone" id="tl_zone"></div>

				<table class="FormTable tl-table" id="tl_day_table">
					<thead><tr><td data-t="dayHead">最近 24 小时</td></tr></thead>
					<tr><td><div class="tl-day-box"><div class="tl-day" id="tl_day"></div><div id="tl_day_marker"></div>
						<div class="tl-day-axis"><span data-t="dayFrom">24 小时前</span><span data-t="dayMid">12 小时前</span><span data-t="dayTo">现在</span></div>
						<div id="tl_day_tip"></div></div>
						<div id="tl_day_summary"></div>
						<div class="tl-day-legend" id="tl_day_legend"></div></td></tr>
				</table>

				<table class="FormTable tl-table" id="tl_settings_table">
					<thead><tr><td colspan="2" data-t="settingsHead">设置</td></tr></thead>
					<tr><th data-t="enable">启用助手</th>
						<td><label class="tl-switch"><input type="checkbox" id="tl_enable"/><span class="tl-slider"></span></label></td></tr>
					<tr><th data-t="labelField">标签</th>
						<td><input type="text" class="tl-input" id="tl_label" maxlength="48" autocomplete="off" onchange="tarnLedger.settingsChanged();"/>
						<div id="tl_label_verdict"></div>
						<div class="tl-hint" data-t="labelHint"></div></td></tr>
					<tr><th data-t="beaconField">局域网信标</th>
						<td><label class="tl-switch"><input type="checkbox" id="tl_beacon" onchange="tarnLedger.settingsChanged();"/><span class="tl-slider"></span></label></td></tr>
					<tr><th data-t="listenField">信标地址</th>
						<td><input type="text" class="tl-input tl-mono" id="tl_listen" maxlength="21" autocomplete="off" onchange="tarnLedger.settingsChanged();"/>
						<div id="tl_listen_verdict"></div>
						<div class="tl-hint" data-t="listenHint"></div></td></tr>
					<tr><th data-t="apiField">账本网址</th>
						<td><input type="text" class="tl-input tl-wide tl-mono" id="tl_api" maxlength="200" autocomplete="off" onchange="tarnLedger.settingsChanged();"/>
						<div id="tl_api_verdict"></div>
						<div class="tl-hint" data-t="apiHint"></div></td></tr>
					<tr><th data-t="proxyField">代理服务器</th>
						<td><input type="text" class="tl-input tl-wide tl-mono" id="tl_proxy" maxlength="200" autocomplete="off" spellcheck="false" onchange="tarnLedger.settingsChanged();"/>
						<div id="tl_proxy_verdict"></div>
						<div class="tl-hint" data-t="proxyHint"></div></td></tr>
				</table>

				<div class="apply_gen tl-apply">
					<input class="button_gen tl-button" type="button" id="tl_save" data-tv="save" value="保存" onclick="tarnLedger.save();"/>
					<input class="button_gen tl-button" type="button" id="tl_once" data-tv="once" value="立即发送心跳" onclick="tarnLedger.heartbeatNow();"/>
					<span id="tl_message"></span>
				</div>

				<table class="FormTable tl-table" id="tl_check_table">
					<thead><tr><td colspan="2" data-t="checkHead">连接检查与诊断信息</td></tr></thead>
					<tr><th data-t="checkField">连接检查</th>
						<td><input class="tl-button tl-small" style="margin-left:0" type="button" id="tl_check" data-tv="check" value="检查连接" onclick="tarnLedger.checkConnection();"/>
						<span class="tl-dim" id="tl_check_time"></span>
						<div class="tl-hint" data-t="checkHint"></div>
						<ol class="tl-steps" id="tl_check_steps"></ol>
						<div id="tl_check_title"></div><div id="tl_check_hint"></div></td></tr>
					<tr><th data-t="diagnoseField">诊断信息</th>
						<td><input class="tl-button tl-small" style="margin-left:0" type="button" id="tl_diagnose" data-tv="diagnose" value="下载诊断信息" onclick="tarnLedger.diagnose();"/>
						<div class="tl-hint" data-t="diagnoseHint"></div>
						<div id="tl_diagnose_message"></div></td></tr>
				</table>

				<table class="FormTable tl-table" id="tl_identity_table">
					<thead><tr><td colspan="2" data-t="identityHead">身份备份与迁移</td></tr></thead>
					<tr><th data-t="backupField">备份身份</th>
						<td><input class="tl-button tl-small" style="margin-left:0" type="button" id="tl_backup" data-tv="backup" value="备份身份" onclick="tarnLedger.backup();"/>
						<span class="tl-dim" id="tl_backup_time"></span>
						<div class="tl-warning" data-t="backupWarning"></div></td></tr>
					<tr><th data-t="restoreField">恢复身份</th>
						<td><input type="file" class="tl-file" id="tl_restore_file" accept=".gz,.tgz,application/gzip"/>
						<input class="tl-button tl-small" type="button" id="tl_restore" data-tv="restore" value="恢复身份" onclick="tarnLedger.restore(false);"/>
						<span class="tl-dim" id="tl_restored_time"></span>
						<div class="tl-hint" data-t="restoreHint"></div>
						<div id="tl_confirm"><div id="tl_confirm_text"></div>
							<div class="tl-confirm-buttons"><input class="tl-button tl-small" style="margin-left:0" type="button" id="tl_confirm_replace" data-tv="replace" value="替换" onclick="tarnLedger.restore(true);"/>
							<input class="tl-button tl-small" type="button" id="tl_confirm_cancel" data-tv="cancel" value="取消" onclick="tarnLedger.cancelRestore();"/></div></div>
						<div id="tl_identity_message"></div></td></tr>
				</table>

				<table class="FormTable tl-table" id="tl_log_table">
					<thead><tr><td data-t="logHead">日志</td></tr></thead>
					<tr><td><pre id="tl_log" class="tl-mono"></pre></td></tr>
				</table>
			</td></tr>
			</table>
		</td></tr>
		</table>
	</td>
	<td width="10" align="center" valign="top"></td>
</tr>
</table>
<div id="footer"></div>
</body>
</html>
