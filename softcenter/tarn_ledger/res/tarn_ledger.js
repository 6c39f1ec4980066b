/* Status page of the TARN ledger add-on (webs/Module_tarn_ledger.asp).
 * Reads the agent's public status copy and the service state, and edits the settings kept in
 * SoftCenter's key-value store. Every text that comes from the agent or the ledger is shown
 * with textContent, never as markup. */
var tarnLedger = (function () {
	'use strict';

	var POLL_MS = 5000;
	var STATUS_URL = '/_temp/tarn_ledger_status.json';
	var SCRIPT = 'tarn_ledger_config.sh';
	var DEFAULT_LABEL = 'AX86U 常开节点';
	var BEACON_PORT = '8765';

	var TEXT = {
		zh: {
			title: 'TARN 账本代理',
			intro: '路由器用自己的密钥给每次心跳签名，登记到 TARN 代理账本。私钥只保存在路由器的 /jffs/tarn_ledger 里，页面上只显示 0x 地址。',
			statusHead: '运行状态', service: '代理进程', address: '代理地址', registration: '账本登记',
			label: '标签', lastHeartbeat: '上次心跳', lastHttp: '上次 HTTP 状态', lastError: '上次错误',
			seq: '序号', beacon: '局域网信标', settingsHead: '设置', enable: '启用代理',
			labelField: '标签（账本上显示的名字）',
			labelHint: '最多 48 个字符；留空使用默认标签。" $ \' \\ ` 这几个字符会被去掉。',
			beaconField: '局域网信标', listenField: '信标地址',
			listenHint: '路由器的局域网 IPv4 地址，端口必须是 8765；留空使用默认地址。',
			save: '保存', once: '立即发送心跳', copy: '复制', back: '返回', copied: '已复制',
			running: '运行中', stopped: '未运行', disabled: '未启用', unknown: '无法获取',
			registered: '已登记', notRegistered: '未登记', defaultLabel: '（默认标签）',
			never: '尚未发送心跳', justNow: '刚刚', minutesAgo: '{n} 分钟前', hoursAgo: '{n} 小时前', daysAgo: '{n} 天前',
			heartbeatAt: '{time}（{ago}）', noAnswer: '0（没有应答）', none: '无', off: '关闭',
			noticeDisabled: '代理未启用：打开“启用代理”并保存后，路由器才会向账本发送心跳。',
			noticeStopped: '代理没有在运行，心跳已经停止。点“保存”可以重新启动它；日志在路由器的 /tmp/tarn_ledger.log。',
			noticeWaiting: '代理已启动，正在等待首次心跳…',
			noticeNeverReached: '代理还没有连上过账本：',
			noticeRejected: '账本还没有接受登记：',
			noticeFailing: '最近一次心跳没有成功：',
			noticeHealthy: '运行正常，账本已收到心跳。',
			noticeNoRouter: '读不到代理的状态：路由器没有应答。',
			saving: '正在保存…', saved: '已保存。', saveFailed: '保存失败，请查看 /tmp/tarn_ledger.log。',
			busy: '代理正在启动或停止，请稍后再试。',
			onceSent: '已请求发送心跳，结果几秒后显示。', onceFailed: '没有发送：请先启用代理。',
			badListen: '信标地址必须是局域网 IPv4 地址加端口 8765，例如 {example}。',
			requestFailed: '路由器没有应答。'
		},
		en: {
			title: 'TARN Ledger Agent',
			intro: 'The router signs every heartbeat with its own key and registers it on the TARN Agent Ledger. The private key stays in /jffs/tarn_ledger on the router; this page only shows the 0x address.',
			statusHead: 'Status', service: 'Agent process', address: 'Agent address', registration: 'Ledger registration',
			label: 'Label', lastHeartbeat: 'Last heartbeat', lastHttp: 'Last HTTP status', lastError: 'Last error',
			seq: 'Sequence number', beacon: 'LAN beacon', settingsHead: 'Settings', enable: 'Enable the agent',
			labelField: 'Label (the name shown on the ledger)',
			labelHint: 'Up to 48 characters; empty uses the default label. The characters " $ \' \\ ` are removed.',
			beaconField: 'LAN beacon', listenField: 'Beacon address',
			listenHint: 'The router\'s LAN IPv4 address with port 8765; empty uses the default address.',
			save: 'Save', once: 'Send heartbeat now', copy: 'Copy', back: 'Back', copied: 'Copied',
			running: 'Running', stopped: 'Not running', disabled: 'Disabled', unknown: 'Unknown',
			registered: 'Registered', notRegistered: 'Not registered', defaultLabel: ' (default label)',
			never: 'No heartbeat sent yet', justNow: 'just now', minutesAgo: '{n} minutes ago', hoursAgo: '{n} hours ago', daysAgo: '{n} days ago',
			heartbeatAt: '{time} ({ago})', noAnswer: '0 (no answer)', none: 'None', off: 'Off',
			noticeDisabled: 'The agent is disabled: switch on "Enable the agent" and save to start sending heartbeats.',
			noticeStopped: 'The agent is not running and no heartbeats are sent. Save to start it again; its log is /tmp/tarn_ledger.log on the router.',
			noticeWaiting: 'The agent has started and is waiting for its first heartbeat…',
			noticeNeverReached: 'The agent has never reached the ledger: ',
			noticeRejected: 'The ledger has not accepted the registration yet: ',
			noticeFailing: 'The last heartbeat failed: ',
			noticeHealthy: 'Running; the ledger receives the heartbeats.',
			noticeNoRouter: 'Cannot read the agent\'s state: the router does not answer.',
			saving: 'Saving…', saved: 'Saved.', saveFailed: 'Saving failed, see /tmp/tarn_ledger.log.',
			busy: 'The agent is starting or stopping, try again in a moment.',
			onceSent: 'Heartbeat requested; the result shows in a few seconds.', onceFailed: 'Not sent: enable the agent first.',
			badListen: 'The beacon address must be a LAN IPv4 address with port 8765, for example {example}.',
			requestFailed: 'The router did not answer.'
		}
	};

	var t = TEXT.zh;
	var settings = {};
	var service = null;      // {state: running|stopped|disabled|unreachable, address}
	var status = null;       // the agent's public status record, null while there is none
	var polling = false;

	function $(id) { return document.getElementById(id); }

	function fill(text, values) {
		return text.replace(/\{(\w+)\}/g, function (all, key) { return values[key]; });
	}

	function show(id, text, className) {
		var el = $(id);
		el.textContent = text;
		el.className = className || '';
	}

	function pad(n) { return (n < 10 ? '0' : '') + n; }

	function localTime(ms) {
		var d = new Date(ms);
		return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
			pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
	}

	function ago(ms) {
		var minutes = Math.floor((Date.now() - ms) / 60000);
		if (minutes < 1) return t.justNow;
		if (minutes < 120) return fill(t.minutesAgo, {n: minutes});
		if (minutes < 48 * 60) return fill(t.hoursAgo, {n: Math.floor(minutes / 60)});
		return fill(t.daysAgo, {n: Math.floor(minutes / 1440)});
	}

	// The label as the agent keeps it: trimmed, five characters and control characters
	// removed, at most 48 characters, the default when nothing is left.
	function effectiveLabel(label) {
		var chars = Array.from(String(label || '').trim().replace(/[\u0000-\u001f\u007f"$'\\`]/g, ''));
		var kept = chars.slice(0, 48).join('').trim();
		return kept === '' ? null : kept;
	}

	function request(method, url, body, done) {
		var xhr = new XMLHttpRequest();
		xhr.open(method, url, true);
		xhr.timeout = 60000;
		if (body !== null) xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded; charset=UTF-8');
		xhr.onreadystatechange = function () {
			if (xhr.readyState !== 4) return;
			var data = null;
			if (xhr.status === 200) {
				try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
			}
			done(xhr.status, data);
		};
		xhr.send(body);
	}

	// SoftCenter's web API: stores the fields in dbus, then runs the script with the id and params.
	function callScript(action, fields, done) {
		var id = Math.floor(Math.random() * 100000000) + 1;
		var body = JSON.stringify({id: id, method: SCRIPT, params: [action], fields: fields});
		request('POST', '/_api/', body, function (code, data) {
			done(id, code === 200 && data ? data.result : null);
		});
	}

	function translate() {
		var i, nodes = document.querySelectorAll('[data-t]');
		for (i = 0; i < nodes.length; i++) nodes[i].textContent = t[nodes[i].getAttribute('data-t')];
		nodes = document.querySelectorAll('[data-tv]');
		for (i = 0; i < nodes.length; i++) nodes[i].value = t[nodes[i].getAttribute('data-tv')];
		document.title = (t === TEXT.en ? 'Software Center - ' : '软件中心 - ') + t.title;
	}

	function defaultListen() {
		var lan = (window.tarnLedgerRouter && tarnLedgerRouter.lanAddress) || '192.168.50.1';
		return lan + ':' + BEACON_PORT;
	}

	function validListen(text) {
		var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}):(\d+)$/.exec(text);
		if (!m || m[5] !== BEACON_PORT) return false;
		for (var i = 1; i <= 4; i++) if (Number(m[i]) > 255) return false;
		return !(m[1] === '0' && m[2] === '0' && m[3] === '0' && m[4] === '0');
	}

	function showSettings() {
		$('tl_enable').checked = settings.tarn_ledger_enable === '1';
		$('tl_label').value = settings.tarn_ledger_label || '';
		$('tl_label').placeholder = DEFAULT_LABEL;
		$('tl_beacon').checked = settings.tarn_ledger_beacon === '1';
		$('tl_listen').value = settings.tarn_ledger_listen || '';
		$('tl_listen').placeholder = defaultListen();
		beaconToggled();
	}

	function beaconToggled() {
		$('tl_listen').disabled = !$('tl_beacon').checked;
	}

	function notice() {
		if (service === null) return null;
		if (service.state === 'unreachable') return ['bad', t.noticeNoRouter];
		if (service.state === 'disabled') return ['warn', t.noticeDisabled];
		if (service.state === 'stopped') return ['bad', t.noticeStopped];
		if (status === null) return ['info', t.noticeWaiting];
		if (!status.registered && !status.lastHeartbeatMs) {
			return ['bad', (status.lastHTTP ? t.noticeRejected : t.noticeNeverReached) + (status.lastError || t.none)];
		}
		if (!status.lastOK) return ['warn', t.noticeFailing + (status.lastError || t.none)];
		return ['good', t.noticeHealthy];
	}

	function render() {
		var n = notice();
		show('tl_notice', n ? n[1] : '', n ? 'tl-notice-' + n[0] : '');

		var state = service ? service.state : null;
		var stateClass = {running: 'tl-good', stopped: 'tl-bad', disabled: 'tl-warn'}[state] || 'tl-dim';
		show('tl_service', state && t[state] ? t[state] : t.unknown, stateClass);

		var address = (status && status.address) || (service && service.address) || '';
		show('tl_address', address || '—', 'tl-mono');
		$('tl_copy').disabled = !address;

		var label = effectiveLabel(settings.tarn_ledger_label);
		show('tl_label_shown', label === null ? DEFAULT_LABEL + t.defaultLabel : label);

		if (status === null) {
			show('tl_registered', t.notRegistered, 'tl-dim');
			show('tl_heartbeat', t.never, 'tl-dim');
			show('tl_http', '—');
			show('tl_error', '—');
			show('tl_seq', '—');
			show('tl_beacon_shown', '—');
		} else {
			show('tl_registered', status.registered ? t.registered : t.notRegistered,
				status.registered ? 'tl-good' : 'tl-bad');
			if (status.lastHeartbeatMs > 0) {
				show('tl_heartbeat', fill(t.heartbeatAt, {time: localTime(status.lastHeartbeatMs), ago: ago(status.lastHeartbeatMs)}),
					status.lastOK ? '' : 'tl-warn');
			} else {
				show('tl_heartbeat', t.never, 'tl-dim');
			}
			show('tl_http', status.lastHTTP ? String(status.lastHTTP) : t.noAnswer,
				status.lastHTTP >= 200 && status.lastHTTP < 300 ? 'tl-good' : 'tl-bad');
			show('tl_error', status.lastError || t.none, status.lastError ? 'tl-bad' : 'tl-dim');
			show('tl_seq', String(status.seq));
			var beaconOff = !status.beacon || status.beacon === 'off';
			show('tl_beacon_shown', beaconOff ? t.off : status.beacon, beaconOff ? 'tl-dim' : 'tl-mono');
		}
		show('tl_version', status && status.version ? 'v' + status.version : '', 'tl-dim');
		$('tl_once').disabled = settings.tarn_ledger_enable !== '1';
	}

	function refresh() {
		if (polling) return;
		polling = true;
		var pending = 2;
		function finished() {
			if (--pending > 0) return;
			polling = false;
			render();
		}
		request('GET', STATUS_URL + '?_=' + Date.now(), null, function (code, data) {
			if (code === 200 && data && data.module === 'tarn_ledger') status = data;
			else if (code === 404) status = null;
			finished();
		});
		callScript('status', {}, function (id, result) {
			if (typeof result !== 'string') {
				service = {state: 'unreachable', address: ''};
			} else {
				var parts = result.split(' ');
				service = {state: parts[0], address: /^0x[0-9a-fA-F]{40}$/.test(parts[1] || '') ? parts[1] : ''};
			}
			finished();
		});
	}

	function message(text, className) { show('tl_message', text, className); }

	function save() {
		var listen = $('tl_listen').value.trim();
		if ($('tl_beacon').checked && listen !== '' && !validListen(listen)) {
			message(fill(t.badListen, {example: defaultListen()}), 'tl-bad');
			return;
		}
		var fields = {
			tarn_ledger_enable: $('tl_enable').checked ? '1' : '0',
			tarn_ledger_label: $('tl_label').value,
			tarn_ledger_beacon: $('tl_beacon').checked ? '1' : '0',
			tarn_ledger_listen: listen
		};
		$('tl_save').disabled = true;
		message(t.saving, 'tl-dim');
		callScript('restart', fields, function (id, result) {
			$('tl_save').disabled = false;
			if (result === null) {
				message(t.requestFailed, 'tl-bad');
				return;
			}
			for (var key in fields) settings[key] = fields[key];
			if (String(result) === String(id)) message(t.saved, 'tl-good');
			else message(result === 'busy' ? t.busy : t.saveFailed, 'tl-bad');
			refresh();
		});
	}

	function heartbeatNow() {
		$('tl_once').disabled = true;
		callScript('once', {}, function (id, result) {
			if (String(result) === String(id)) message(t.onceSent, 'tl-good');
			else message(result === null ? t.requestFailed : t.onceFailed, 'tl-bad');
			setTimeout(refresh, 3000);
			render();
		});
	}

	function copyAddress() {
		var text = $('tl_address').textContent;
		if (!/^0x/.test(text)) return;
		function done() {
			show('tl_copied', ' ' + t.copied, 'tl-good');
			setTimeout(function () { show('tl_copied', '', 'tl-good'); }, 2000);
		}
		// The router's page is plain http, where the clipboard API is usually missing.
		if (navigator.clipboard && window.isSecureContext) {
			navigator.clipboard.writeText(text).then(done, function () {});
			return;
		}
		var area = document.createElement('textarea');
		area.value = text;
		area.style.position = 'fixed';
		area.style.opacity = '0';
		document.body.appendChild(area);
		area.select();
		try { if (document.execCommand('copy')) done(); } catch (e) { /* nothing copied */ }
		document.body.removeChild(area);
	}

	function init() {
		var lang = (window.tarnLedgerRouter && tarnLedgerRouter.lang) || '';
		t = String(lang).toUpperCase() === 'EN' ? TEXT.en : TEXT.zh;
		if (typeof show_menu === 'function') show_menu();
		translate();
		request('GET', '/_api/tarn_ledger_', null, function (code, data) {
			settings = (data && data.result && data.result[0]) || {};
			showSettings();
			refresh();
		});
		setInterval(refresh, POLL_MS);
	}

	function back() { location.href = '/Module_Softcenter.asp'; }

	return {init: init, save: save, heartbeatNow: heartbeatNow, copyAddress: copyAddress,
		beaconToggled: beaconToggled, back: back};
})();
