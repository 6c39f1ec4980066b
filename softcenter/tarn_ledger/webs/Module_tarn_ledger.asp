<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="X-UA-Compatible" content="IE=Edge"/>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8"/>
<meta http-equiv="Pragma" content="no-cache"/>
<meta http-equiv="Expires" content="-1"/>
<link rel="shortcut icon" href="images/favicon.png"/>
<link rel="icon" href="images/favicon.png"/>
<title>软件中心 - TARN 账本代理</title>
<link rel="stylesheet" type="text/css" href="index_style.css"/>
<link rel="stylesheet" type="text/css" href="form_style.css"/>
<link rel="stylesheet" type="text/css" href="usp_style.css"/>
<link rel="stylesheet" type="text/css" href="css/element.css"/>
<link rel="stylesheet" type="text/css" href="/res/softcenter.css"/>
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
<script type="text/javascript" src="/res/tarn_ledger.js"></script>
<style type="text/css">
/* The router's own look (index_style.css, form_style.css), restated for this page's parts. */
body { background-color: #21333e; color: #fff; font-family: Arial, "Microsoft YaHei", sans-serif; font-size: 12px; margin: 0; }
#tl_title_box { background-color: #4d595d; }
.tl-title { font-size: 16px; font-weight: bold; color: #fff; margin: 0 0 0 5px; }
.tl-split { margin: 10px 0 10px 5px; height: 1px; background-color: #7e8593; }
.tl-note { color: #ffcc00; margin: 0 0 10px 5px; line-height: 18px; }
table.tl-table { width: 100%; border-collapse: collapse; margin-bottom: 10px; }
table.tl-table th, table.tl-table td { border: 1px solid #6b8fa3; padding: 6px 8px; text-align: left; font-size: 12px; }
table.tl-table th { width: 30%; background-color: #1f2d35; color: #fff; font-weight: normal; }
table.tl-table td { background-color: #475a5f; color: #fff; }
table.tl-table thead td { background-color: #92a0a5; color: #fff; font-weight: bold; border-color: #6b8fa3; }
.tl-mono { font-family: "Lucida Console", Consolas, monospace; font-size: 13px; }
.tl-dim, table.tl-table td.tl-dim { color: #c0c8cb; }
.tl-good, table.tl-table td.tl-good { color: #66ff66; }
.tl-bad, table.tl-table td.tl-bad { color: #ff7b7b; }
.tl-warn, table.tl-table td.tl-warn { color: #ffcc00; }
#tl_notice { margin: 0 0 10px 0; padding: 8px 10px; border-radius: 4px; font-size: 13px; line-height: 18px; display: none; }
#tl_notice.tl-notice-bad { display: block; background-color: #5c2626; border: 1px solid #c04a4a; }
#tl_notice.tl-notice-warn { display: block; background-color: #57491c; border: 1px solid #c8a431; }
#tl_notice.tl-notice-info { display: block; background-color: #23485c; border: 1px solid #4a8fb0; }
#tl_notice.tl-notice-good { display: block; background-color: #234c2e; border: 1px solid #4aa060; }
.tl-button { border: 0; border-radius: 8px; min-width: 122px; height: 33px; padding: 0 14px; margin: 0 6px;
	color: #fff; font-size: 12px; cursor: pointer; background: linear-gradient(to bottom, #233438 0%, #0f1011 100%); }
.tl-button:hover { background: linear-gradient(to bottom, #2f4a51 0%, #1b2022 100%); }
.tl-button[disabled] { color: #8a9499; cursor: default; }
.tl-small { min-width: 0; height: 24px; border-radius: 5px; padding: 0 10px; margin-left: 10px; }
.tl-apply { text-align: center; margin: 14px 0 6px 0; }
.tl-input { width: 260px; height: 22px; padding: 0 6px; border: 1px solid #222; border-radius: 3px;
	background-color: #576d73; color: #fff; font-size: 13px; }
.tl-input:disabled { color: #a5b0b4; background-color: #4b5d62; }
.tl-input::placeholder { color: #b4c0c4; }
.tl-hint { color: #c0c8cb; margin-top: 4px; }
.tl-switch { position: relative; display: inline-block; width: 50px; height: 24px; vertical-align: middle; }
.tl-switch input { opacity: 0; width: 0; height: 0; }
.tl-slider { position: absolute; inset: 0; cursor: pointer; border-radius: 12px; background-color: #2a3539; border: 1px solid #1a2124; transition: .2s; }
.tl-slider:before { content: ""; position: absolute; height: 18px; width: 18px; left: 3px; top: 2px; border-radius: 50%; background-color: #c7ced1; transition: .2s; }
.tl-switch input:checked + .tl-slider { background-color: #279fd9; }
.tl-switch input:checked + .tl-slider:before { transform: translateX(25px); background-color: #fff; }
#tl_message { margin-left: 8px; }
</style>
</head>
<body onload="tarnLedger.init();">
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
			<tr><td id="tl_title_box" bgcolor="#4D595D" colspan="3" valign="top">
				<div>&nbsp;</div>
				<div class="formfonttitle tl-title"><span data-t="title">TARN 账本代理</span>
					<span class="tl-dim" id="tl_version"></span>
					<input class="tl-button tl-small" type="button" style="float:right" data-tv="back" value="返回" onclick="tarnLedger.back();"/>
				</div>
				<div class="splitLine tl-split"></div>
				<div class="SimpleNote tl-note" data-t="intro">路由器用自己的密钥给每次心跳签名，登记到 TARN 代理账本。私钥只保存在路由器的 /jffs/tarn_ledger 里，页面上只显示 0x 地址。</div>
				<div id="tl_notice"></div>

				<table class="FormTable tl-table" id="tl_status_table">
					<thead><tr><td colspan="2" data-t="statusHead">运行状态</td></tr></thead>
					<tr><th data-t="service">代理进程</th><td id="tl_service">…</td></tr>
					<tr><th data-t="address">代理地址</th><td><span class="tl-mono" id="tl_address">—</span><input class="tl-button tl-small" type="button" id="tl_copy" data-tv="copy" value="复制" onclick="tarnLedger.copyAddress();"/><span id="tl_copied" class="tl-good"></span></td></tr>
					<tr><th data-t="registration">账本登记</th><td id="tl_registered">—</td></tr>
					<tr><th data-t="label">标签</th><td id="tl_label_shown">—</td></tr>
					<tr><th data-t="lastHeartbeat">上次心跳</th><td id="tl_heartbeat">—</td></tr>
					<tr><th data-t="lastHttp">上次 HTTP 状态</th><td id="tl_http">—</td></tr>
					<tr><th data-t="lastError">上次错误</th><td id="tl_error">—</td></tr>
					<tr><th data-t="seq">序号</th><td id="tl_seq">—</td></tr>
					<tr><th data-t="beacon">局域网信标</th><td id="tl_beacon_shown">—</td></tr>
				</table>

				<table class="FormTable tl-table" id="tl_settings_table">
					<thead><tr><td colspan="2" data-t="settingsHead">设置</td></tr></thead>
					<tr><th data-t="enable">启用代理</th>
						<td><label class="tl-switch"><input type="checkbox" id="tl_enable"/><span class="tl-slider"></span></label></td></tr>
					<tr><th data-t="labelField">标签（账本上显示的名字）</th>
						<td><input type="text" class="tl-input" id="tl_label" maxlength="48" autocomplete="off"/>
						<div class="tl-hint" data-t="labelHint">最多 48 个字符；留空使用默认标签。" $ ' \ ` 这几个字符会被去掉。</div></td></tr>
					<tr><th data-t="beaconField">局域网信标</th>
						<td><label class="tl-switch"><input type="checkbox" id="tl_beacon" onchange="tarnLedger.beaconToggled();"/><span class="tl-slider"></span></label></td></tr>
					<tr><th data-t="listenField">信标地址</th>
						<td><input type="text" class="tl-input tl-mono" id="tl_listen" maxlength="21" autocomplete="off"/>
						<div class="tl-hint" data-t="listenHint">路由器的局域网 IPv4 地址，端口必须是 8765；留空使用默认地址。</div></td></tr>
				</table>

				<div class="apply_gen tl-apply">
					<input class="button_gen tl-button" type="button" id="tl_save" data-tv="save" value="保存" onclick="tarnLedger.save();"/>
					<input class="button_gen tl-button" type="button" id="tl_once" data-tv="once" value="立即发送心跳" onclick="tarnLedger.heartbeatNow();"/>
					<span id="tl_message"></span>
				</div>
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
