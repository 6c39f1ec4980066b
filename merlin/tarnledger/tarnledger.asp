<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="X-UA-Compatible" content="IE=Edge"/>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8"/>
<meta http-equiv="Pragma" content="no-cache"/>
<meta http-equiv="Expires" content="-1"/>
<link rel="shortcut icon" href="images/favicon.png"/>
<link rel="icon" href="images/favicon.png"/>
<title>TARN Ledger</title>
<link rel="stylesheet" type="text/css" href="index_style.css"/>
<link rel="stylesheet" type="text/css" href="form_style.css"/>
<link rel="stylesheet" type="text/css" href="/user/tarnledger/tarnledger.css"/>
<script type="text/javascript" src="/state.js"></script>
<script type="text/javascript" src="/general.js"></script>
<script type="text/javascript" src="/popup.js"></script>
<script type="text/javascript" src="/help.js"></script>
<script type="text/javascript">
var custom_settings = <% get_custom_settings(); %>;
var tarnLedgerRouter = {
	platform: 'merlin',
	lang: '<% nvram_get("preferred_lang"); %>',
	lanAddress: '<% nvram_get("lan_ipaddr"); %>'
};
</script>
<script type="text/javascript" src="/user/tarnledger/tarnledger_merlin.js"></script>
<script type="text/javascript" src="/user/tarnledger/tarnledger.js"></script>
</head>
<body onload="init();" class="bg" id="tarnledger_page">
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
			<table width="760px" border="0" cellpadding="5" cellspacing="0" bordercolor="#6b8fa3" class="FormContent">
			<tr><td bgcolor="#4D595D" colspan="3" valign="top">
				<div>&nbsp;</div>
				<div class="formfonttitle"><span data-t="title">TARN Ledger Agent</span> <span class="tl-dim" id="tl_version"></span></div>
				<div style="margin:10px 0 10px 5px;" class="splitLine"></div>
				<div class="formfontdesc" data-t="intro"></div>
				<div id="tl_notice"><div class="tl-notice-title" id="tl_notice_title"></div><div class="tl-notice-hint" id="tl_notice_hint"></div><details id="tl_details" style="display:none"><summary data-t="details">Details</summary><div class="tl-notice-agent" id="tl_notice_agent"></div></details></div>

				<table width="100%" border="1" align="center" cellpadding="4" cellspacing="0" bordercolor="#6b8fa3" class="FormTable" id="tl_status_table">
					<thead><tr><td colspan="2" data-t="statusHead">Status</td></tr></thead>
					<tr><th width="35%" data-t="service">Agent process</th><td id="tl_service">…</td></tr>
					<tr><th data-t="address">Agent address</th><td><span class="tl-mono" id="tl_address">—</span> <input class="button_gen tl-small" type="button" id="tl_copy" data-tv="copy" value="Copy" onclick="tarnLedger.copyAddress();"/><span id="tl_copied" class="tl-good"></span></td></tr>
					<tr><th data-t="registration">Ledger registration</th><td id="tl_registered">—</td></tr>
					<tr><th data-t="lastOk">Last accepted heartbeat</th><td id="tl_last_ok">—</td></tr>
					<tr><th data-t="lastAttempt">Last attempt</th><td id="tl_last_attempt">—</td></tr>
					<tr><th data-t="nextAttempt">Next attempt</th><td id="tl_next_attempt">—</td></tr>
					<tr><th data-t="seq">Sequence number</th><td id="tl_seq">—</td></tr>
					<tr><th data-t="beacon">LAN beacon</th><td id="tl_beacon_shown">—</td></tr>
				</table>
				<div class="tl-hint tl-zone" id="tl_zone"></div>

				<table width="100%" border="1" align="center" cellpadding="4" cellspacing="0" bordercolor="#6b8fa3" class="FormTable" id="tl_day_table" style="margin-top:8px;">
					<thead><tr><td data-t="dayHead">Last 24 hours</td></tr></thead>
					<tr><td><div class="tl-day-box"><div class="tl-day" id="tl_day"></div><div id="tl_day_marker"></div>
						<div class="tl-day-axis"><span data-t="dayFrom">24 hours ago</span><span data-t="dayMid">12 hours ago</span><span data-t="dayTo">now</span></div>
						<div id="tl_day_tip"></div></div>
						<div id="tl_day_summary"></div>
						<div class="tl-day-legend" id="tl_day_legend"></div></td></tr>
				</table>

				<table width="100%" border="1" align="center" cellpadding="4" cellspacing="0" bordercolor="#6b8fa3" class="FormTable" id="tl_settings_table" style="margin-top:8px;">
					<thead><tr><td colspan="2" data-t="settingsHead">Settings</td></tr></thead>
					<tr><th width="35%" data-t="enable">Enable the agent</th>
						<td><input type="radio" name="tl_enable" id="tl_enable" class="input" value="1"/><label for="tl_enable" data-t="yes">Yes</label>
						<input type="radio" name="tl_enable" id="tl_enable_off" class="input" value="0"/><label for="tl_enable_off" data-t="no">No</label></td></tr>
					<tr><th data-t="labelField">Label</th>
						<td><input type="text" class="input_32_table" id="tl_label" maxlength="48" autocomplete="off" autocorrect="off" autocapitalize="off" oninput="tarnLedger.settingsChanged();"/>
						<div class="tl-hint" data-t="labelHint"></div><div class="tl-verdict" id="tl_label_verdict"></div></td></tr>
					<tr><th data-t="beaconField">LAN beacon</th>
						<td><input type="radio" name="tl_beacon" id="tl_beacon" class="input" value="1" onclick="tarnLedger.settingsChanged();"/><label for="tl_beacon" data-t="yes">Yes</label>
						<input type="radio" name="tl_beacon" id="tl_beacon_off" class="input" value="0" onclick="tarnLedger.settingsChanged();"/><label for="tl_beacon_off" data-t="no">No</label></td></tr>
					<tr><th data-t="listenField">Beacon address</th>
						<td><input type="text" class="input_25_table tl-mono" id="tl_listen" maxlength="21" autocomplete="off" autocorrect="off" autocapitalize="off" oninput="tarnLedger.settingsChanged();"/>
						<div class="tl-hint" data-t="listenHint"></div><div class="tl-verdict" id="tl_listen_verdict"></div></td></tr>
					<tr><th data-t="apiField">Ledger URL</th>
						<td><input type="text" class="input_32_table tl-wide tl-mono" id="tl_api" maxlength="200" autocomplete="off" autocorrect="off" autocapitalize="off" oninput="tarnLedger.settingsChanged();"/>
						<div class="tl-hint" data-t="apiHint"></div><div class="tl-verdict" id="tl_api_verdict"></div></td></tr>
					<tr><th data-t="proxyField">Proxy server</th>
						<td><input type="text" class="input_32_table tl-wide tl-mono" id="tl_proxy" maxlength="200" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" oninput="tarnLedger.settingsChanged();"/>
						<div class="tl-hint" data-t="proxyHint"></div><div class="tl-verdict" id="tl_proxy_verdict"></div></td></tr>
				</table>

				<div class="apply_gen">
					<input class="button_gen" type="button" id="tl_save" data-tv="save" value="Apply" onclick="tarnLedger.save();"/>
					<input class="button_gen" type="button" id="tl_once" data-tv="once" value="Send heartbeat now" onclick="tarnLedger.heartbeatNow();"/>
					<div id="tl_message"></div>
				</div>

				<table width="100%" border="1" align="center" cellpadding="4" cellspacing="0" bordercolor="#6b8fa3" class="FormTable" id="tl_check_table">
					<thead><tr><td colspan="2" data-t="checkHead">Connection check and diagnostics</td></tr></thead>
					<tr><th width="35%" data-t="checkField">Connection check</th>
						<td><input class="button_gen tl-small" type="button" id="tl_check" data-tv="check" value="Check connection" onclick="tarnLedger.checkConnection();"/>
						<span class="tl-dim" id="tl_check_time"></span>
						<div class="tl-hint" data-t="checkHint"></div>
						<ol class="tl-steps" id="tl_check_steps"></ol>
						<div id="tl_check_title"></div><div id="tl_check_hint"></div></td></tr>
					<tr><th data-t="diagnoseField">Diagnostics</th>
						<td><input class="button_gen tl-small" type="button" id="tl_diagnose" data-tv="diagnose" value="Download diagnostics" onclick="tarnLedger.diagnose();"/>
						<div class="tl-hint" data-t="diagnoseHint"></div>
						<div id="tl_diagnose_message"></div></td></tr>
				</table>

				<table width="100%" border="1" align="center" cellpadding="4" cellspacing="0" bordercolor="#6b8fa3" class="FormTable" id="tl_identity_table" style="margin-top:8px;">
					<thead><tr><td colspan="2" data-t="identityHead">Identity: backup and moving to a new router</td></tr></thead>
					<tr><th width="35%" data-t="backupField">Back up identity</th>
						<td><input class="button_gen tl-small" type="button" id="tl_backup" data-tv="backup" value="Download backup" onclick="tarnLedger.backup();"/>
						<span class="tl-dim" id="tl_backup_time"></span>
						<div class="tl-warning" data-t="backupWarning"></div>
						<div id="tl_identity_message"></div></td></tr>
					<tr><th data-t="restoreField">Restore identity</th>
						<td><div class="tl-hint" data-t="restoreSsh"></div>
						<pre class="tl-command" id="tl_restore_command">scp BACKUP.tar.gz ADMIN@ROUTER:/tmp/
ssh ADMIN@ROUTER
sh /jffs/addons/tarnledger/tarnledger.sh restore /tmp/BACKUP.tar.gz</pre>
						<span class="tl-dim" id="tl_restored_time"></span></td></tr>
				</table>

				<table width="100%" border="1" align="center" cellpadding="4" cellspacing="0" bordercolor="#6b8fa3" class="FormTable" id="tl_log_table" style="margin-top:8px;">
					<thead><tr><td data-t="logHead">Log</td></tr></thead>
					<tr><td><pre id="tl_log" class="tl-mono tl-log"></pre></td></tr>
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
