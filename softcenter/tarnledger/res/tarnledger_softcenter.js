/* The page's calls to the router on SoftCenter: the platform adapter that the page
 * (tarnledger.js) uses for reading and saving the settings, running an action of the service
 * script and fetching the files it writes.
 * - Settings live in SoftCenter's key-value store (dbus): read key by key with GET /_api/KEY (a
 *   prefix read of tarnledger_ would bring the proxy, password and all), saved as the fields of
 *   the script's "restart" request, which the web API stores before it runs it. The proxy is
 *   never read: the script's "proxy" request answers it with its password masked, and a save
 *   sends it only when it was changed.
 * - Actions are POST /_api/ {id, method: tarnledger_config.sh, params: [ACTION], fields}: the web
 *   API runs the script on a shell command line with only the last param, cut to 14 bytes, so
 *   params is one fixed word and everything typed travels in fields (stored in dbus first). It
 *   waits about a second for the script's answer and passes it on unescaped; so the script leaves
 *   every outcome in /tmp/upload/tarnledger_answer_ACTION.json (fetched at /_temp/, numbered with
 *   the request's id), answers a quick request with its words as well and a slow one at once
 *   with the id.
 * - Files come from /_temp/ (the router's /tmp/upload); a file goes to the router as a multipart
 *   form posted to /_upload, under the one-time name the script hands out. */
function tarnLedgerPlatform(http) {
	'use strict';

	var SCRIPT = 'tarnledger_config.sh';
	// A restore stops the agent (up to 50 s), unlocks a key and starts it again; a save may wait
	// for another start or stop (up to 120 s).
	var ANSWER_WAIT_MS = 240000;
	var POLL_MS = 700;

	function answerFile(action) { return '/_temp/tarnledger_answer_' + action + '.json'; }

	// The outcome of request `id` in its file: done(its result), or null when none came in time.
	function awaitOutcome(action, id, done) {
		var deadline = Date.now() + ANSWER_WAIT_MS;
		(function poll() {
			http.getJSON(answerFile(action), function (code, data) {
				if (data && data.n === id && data.action === action) return done(String(data.result));
				if (Date.now() > deadline) return done(null);
				setTimeout(poll, POLL_MS);
			});
		})();
	}

	// SoftCenter's web API: stores the fields in dbus, then runs "tarnledger_config.sh ID ACTION".
	// done(the script's answer: words, the agent's lines or a verdict), null when none came.
	function callScript(action, fields, done) {
		var id = Math.floor(Math.random() * 100000000) + 1;
		var body = JSON.stringify({id: id, method: SCRIPT, params: [action], fields: fields || {}});
		http.request('POST', '/_api/', body, function (code, xhr) {
			if (code !== 200) return done(null);
			var data = null;
			try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
			var result = data && (typeof data.result === 'string' || typeof data.result === 'number') ? String(data.result) : null;
			// Its words when it answered in time; its id (or an answer the server broke) when the
			// outcome is in its file.
			if (result !== null && result !== String(id)) return done(result);
			awaitOutcome(action, id, done);
		});
	}

	// One check at a time, the latest typed values next: the script reads them from dbus, where
	// the next request's fields would overwrite them.
	var checking = false, nextCheck = null;
	function check(fields, done) {
		if (checking) {
			if (nextCheck) nextCheck.done(null);
			nextCheck = {fields: fields, done: done};
			return;
		}
		checking = true;
		callScript('check', fields, function (result) {
			checking = false;
			done(result);
			if (nextCheck) {
				var next = nextCheck;
				nextCheck = null;
				check(next.fields, next.done);
			}
		});
	}

	// The settings the page reads from dbus itself: every one but the proxy.
	var SHOWN = ['enable', 'label', 'beacon', 'listen', 'api', 'backup_ms', 'restored_ms'];

	function keys(prefix, done) {
		http.getJSON('/_api/' + prefix, function (code, data) {
			done((data && data.result && data.result[0]) || {});
		});
	}

	return {
		name: 'softcenter',
		// The agent judges what is typed before it is saved, as it is typed.
		checksTyped: true,
		checksWhileTyping: true,
		titleKey: 'docTitle',
		file: function (name) { return '/_temp/' + name; },
		showMenu: function () { if (typeof show_menu === 'function') show_menu(menu_hook); },
		// The settings by their full key; tarnledger_proxy as the script shows it (masked).
		loadSettings: function (done) {
			var out = {}, pending = SHOWN.length + 1;
			function finished() { if (--pending === 0) done(out); }
			SHOWN.forEach(function (name) {
				var key = 'tarnledger_' + name;
				keys(key, function (found) {
					if (typeof found[key] === 'string') out[key] = found[key];
					finished();
				});
			});
			callScript('proxy', {}, function (shown) {
				if (shown) out.tarnledger_proxy = shown;
				finished();
			});
		},
		loadVersion: function (done) {
			keys('softcenter_module_tarnledger_version', function (found) {
				done(found.softcenter_module_tarnledger_version || '');
			});
		},
		serviceState: function (done) { callScript('status', {}, done); },
		// typed: {label, beacon, listen, api, proxy}, proxy null for the saved one (which the script
		// reads itself). done(the verdict line, or null).
		check: function (typed, done) {
			check({tarnledger_try_label: typed.label, tarnledger_try_beacon: typed.beacon ? '1' : '0',
				tarnledger_try_listen: typed.listen, tarnledger_try_api: typed.api,
				tarnledger_try_proxy: typed.proxy === null ? '' : typed.proxy,
				tarnledger_try_keep_proxy: typed.proxy === null ? '1' : ''}, done);
		},
		// fields: tarnledger_* keys as typed (tarnledger_proxy only when it changed).
		// done("ok", "busy", "error", or null).
		save: function (fields, done) { callScript('restart', fields, done); },
		// ['once'], ['backup'], ['backup_done', NAME] (the script removes the one backup it
		// serves), ['restore', NAME] and ['restore', NAME, 'replace'] (the script takes the file
		// uploaded last under the name it handed out), ['connection'] (the connection check,
		// started), ['diagnose'] and ['diagnose_done'] (the diagnostics, made and removed).
		run: function (params, done) {
			var action = params[0] === 'restore' && params.indexOf('replace') > 0 ? 'replace' : params[0];
			callScript(action, {}, done);
		},
		// The platform's way to bring a file to the router: a multipart form posted to /_upload,
		// whose file name is the one the script hands out for it (the name given here is the
		// page's, not the router's). done(true when the router stored it).
		upload: function (name, file, done) {
			callScript('upload', {}, function (given) {
				if (!given || !/^tarnledger_upload_[0-9a-f]{16}\.tar\.gz$/.test(given)) return done(false);
				var form = new FormData();
				form.append(given, file, given);
				http.request('POST', '/_upload', form, function (code) { done(code === 200); });
			});
		}
	};
}

// The page's own tab beside SoftCenter's in the firmware's menu: added to the last group (the
// software center's), whatever the firmware already has there.
function menu_hook(title, tab) {
	if (typeof tabtitle === 'undefined' || typeof tablink === 'undefined' || !tablink.length) return;
	var titles = tabtitle[tabtitle.length - 1], links = tablink[tablink.length - 1];
	if (!titles || !links || links.indexOf('Module_tarnledger.asp') >= 0) return;
	titles.push('TARN');
	links.push('Module_tarnledger.asp');
}
