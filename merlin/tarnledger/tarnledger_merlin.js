/* The page's calls to the router on plain Asuswrt-Merlin (no SoftCenter): the platform adapter that
 * the page (tarnledger.js) uses for reading and saving the settings, running an action of the
 * service script and fetching the files it writes.
 *
 * - Settings are the tarnledger_* keys of the firmware's custom_settings.txt, which the page gets
 *   as `custom_settings` from the template tag <% get_custom_settings(); %>. Saving posts the whole
 *   set back to start_apply.htm as amng_custom (the web server replaces the file with it), with
 *   our keys changed, and action_script=restart_tarnledger; rc then runs the service script
 *   through the service-event hook. Free text is stored percent-encoded (no blanks: the web
 *   server hands a page a value only up to its first blank), and empty values are left out.
 * - Actions are action_script=start_tarnledger<action> posted the same way without amng_custom;
 *   the service script answers in /user/tarnledger/tarnledger_answer.json, numbered.
 * - Files come from /user/tarnledger/ (the add-on's folder in RAM). */
var tarnLedgerPlatform = (function () {
	'use strict';

	var FILES = '/user/tarnledger/';
	var ANSWER = 'tarnledger_answer.json';
	var PREFIX = 'tarnledger_';
	var ANSWER_WAIT_MS = 90000;
	var POLL_MS = 1000;
	// Keys of ours that hold free text, stored percent-encoded.
	var TEXT_KEYS = {label: true, listen: true, api: true, proxy: true};

	function encode(text) {
		return encodeURIComponent(String(text)).replace(/[!'()*]/g, function (c) {
			return '%' + c.charCodeAt(0).toString(16).toUpperCase();
		});
	}

	function decode(text) {
		try { return decodeURIComponent(String(text)); } catch (e) { return String(text); }
	}

	function stored() {
		return (typeof custom_settings === 'object' && custom_settings) ? custom_settings : {};
	}

	// Our settings by short name (enable, label, beacon, listen, api, proxy), decoded.
	function settings() {
		var all = stored(), out = {};
		for (var key in all) {
			if (key.indexOf(PREFIX) !== 0) continue;
			var name = key.slice(PREFIX.length);
			out[name] = TEXT_KEYS[name] ? decode(all[key]) : String(all[key]);
		}
		return out;
	}

	function get(url, done, type) {
		var xhr = new XMLHttpRequest();
		xhr.open('GET', url + (url.indexOf('?') < 0 ? '?' : '&') + '_=' + Date.now(), true);
		xhr.timeout = 30000;
		if (type) xhr.responseType = type;
		xhr.onreadystatechange = function () {
			if (xhr.readyState === 4) done(xhr.status, xhr);
		};
		xhr.send(null);
	}

	function getJSON(name, done) {
		get(FILES + name, function (code, xhr) {
			var data = null;
			if (code === 200) {
				try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
			}
			done(code, data);
		});
	}

	// The settings as the firmware has them now: this page's own template again, so that a key
	// another add-on changed since the page was loaded is posted back as it is now.
	function freshSettings(done) {
		get(location.pathname, function (code, xhr) {
			var m = code === 200 && /var custom_settings = ([\s\S]*?);\s*var tarnLedgerRouter = /.exec(xhr.responseText);
			var all = null;
			if (m) {
				try { all = m[1].trim() === 'new Object()' ? {} : JSON.parse(m[1]); } catch (e) { all = null; }
			}
			done(all && typeof all === 'object' ? all : stored());
		});
	}

	function post(fields, done) {
		var body = [];
		fields.action_mode = 'apply';
		fields.action_wait = '2';
		fields.current_page = fields.next_page = location.pathname.replace(/^\//, '');
		for (var key in fields) body.push(encodeURIComponent(key) + '=' + encodeURIComponent(fields[key]));
		var xhr = new XMLHttpRequest();
		xhr.open('POST', '/start_apply.htm', true);
		xhr.timeout = 30000;
		xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
		xhr.onreadystatechange = function () {
			if (xhr.readyState === 4) done(xhr.status === 200);
		};
		xhr.send(body.join('&'));
	}

	// Posts action_script and waits for the service script's next answer to that action.
	function ask(actionScript, action, extra, done) {
		getJSON(ANSWER, function (code, before) {
			var seen = before && typeof before.n === 'number' ? before.n : -1;
			var fields = {action_script: actionScript};
			for (var key in extra) fields[key] = extra[key];
			post(fields, function (ok) {
				if (!ok) return done(null);
				var deadline = Date.now() + ANSWER_WAIT_MS;
				(function poll() {
					getJSON(ANSWER, function (c, now) {
						if (now && now.n !== seen && now.action === action) return done(String(now.result));
						if (Date.now() > deadline) return done(null);
						setTimeout(poll, POLL_MS);
					});
				})();
			});
		});
	}

	// values: {enable, label, beacon, listen} as typed. done(result): "ok", "busy", "error", or
	// null when the router did not answer.
	function saveSettings(values, done) {
		freshSettings(function (all) {
			var out = {};
			// Every key as it is now, ours that the page does not show (api, proxy) included.
			for (var key in all) out[key] = String(all[key]);
			for (var name in values) {
				var text = values[name] === true ? '1' : values[name] === false ? '0' : String(values[name]);
				if (text === '') delete out[PREFIX + name];
				else out[PREFIX + name] = TEXT_KEYS[name] ? encode(text) : text;
			}
			ask('restart_tarnledger', 'restart', {amng_custom: JSON.stringify(out)}, function (result) {
				if (result !== null) {
					custom_settings = out;
				}
				done(result);
			});
		});
	}

	// Runs an action of the service script (once, backup, backupdone, ...); done(result or null).
	function run(action, done) {
		ask('start_tarnledger' + action, action, {}, done);
	}

	function fileUrl(name) { return FILES + name; }

	return {
		name: 'merlin', settings: settings, saveSettings: saveSettings, run: run, fileUrl: fileUrl,
		getJSON: getJSON, get: function (name, done, type) { get(FILES + name, done, type); },
		encode: encode, decode: decode
	};
})();
