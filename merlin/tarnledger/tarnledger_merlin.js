/* The page's calls to the router on plain Asuswrt-Merlin (no SoftCenter): the platform adapter
 * that the page (tarnledger.js) uses for reading and saving the settings, running an action of
 * the service script and fetching the files it writes.
 * - Settings are the tarnledger_* keys of the firmware's custom_settings.txt, which the page gets
 *   as `custom_settings` from the firmware's get_custom_settings template tag. Saving posts the
 *   whole set back to start_apply.htm as amng_custom (the web server replaces the file with it),
 *   with our keys changed, and action_script=restart_tarnledger; rc then runs the service script
 *   through the service-event hook. Free text is stored percent-encoded (the web server hands a
 *   page a value only up to its first blank, and puts it into the page as it is), and an empty
 *   value is left out. The web server saves nothing at all when amng_custom is longer than 8192
 *   characters and cuts a line at 3039: every value of ours is bounded, and a save that would not
 *   fit is not posted ("toolarge").
 * - What is typed is judged by the agent before it is saved: posted the same way as the keys
 *   tarnledger_try_* (with the check's number, tarnledger_try_n) and
 *   action_script=start_tarnledgercheck; the service answers with the agent's verdict (action
 *   check:N) and removes them. Each check rewrites the file on the router's flash, so it is made
 *   when the page saves, not while the admin types.
 * - Actions are action_script=start_tarnledger<action> posted the same way without amng_custom;
 *   the service script answers in tarnledger_answer.json, numbered.
 * - Files come from /user/tarnledger/ (the add-on's folder in RAM); the service's state and
 *   version from its tarnledger_service.json there, the agent's verdict on the saved settings
 *   from tarnledger_check.json. The web server serves no .txt: the log is tarnledger_log.cab, and
 *   a backup is a .cab too (raw, behind the login). No file goes to the router: a restore is made
 *   over SSH. */
function tarnLedgerPlatform(http) {
	'use strict';

	var FILES = '/user/tarnledger/';
	var PREFIX = 'tarnledger_';
	var TRY = 'tarnledger_try_';
	var ANSWER_WAIT_MS = 120000;
	var POLL_MS = 1000;
	// What the web server takes as amng_custom, and the longest value of ours (the service script
	// reads a longer one as not ours).
	var SETTINGS_MAX = 8192;
	var VALUE_MAX = 640;
	// Our keys that hold free text.
	var TEXT_KEYS = {label: true, listen: true, api: true, proxy: true, try_label: true, try_listen: true, try_api: true,
		try_proxy: true};
	// The files the page names that the web server would not serve under that name.
	var SERVED_AS = {'tarnledger_log.txt': 'tarnledger_log.cab'};

	// What the service script's encode() leaves out of a value, as %XX.
	function encode(text) {
		return String(text).replace(/[\u0000-\u001f\u007f]/g, '').replace(/[% "\\<>&']/g, function (c) {
			return '%' + (c.charCodeAt(0) < 16 ? '0' : '') + c.charCodeAt(0).toString(16).toUpperCase();
		});
	}

	function decode(text) {
		try { return decodeURIComponent(String(text)); } catch (e) { return String(text); }
	}

	function utf8Length(text) { return encodeURIComponent(text).replace(/%[0-9A-F]{2}/g, 'x').length; }

	function stored() {
		return (typeof custom_settings === 'object' && custom_settings) ? custom_settings : {};
	}

	function getFile(name, done) {
		http.request('GET', FILES + name, null, function (code, xhr) { done(code === 200 ? xhr.responseText : null); });
	}

	// The settings as the firmware has them now: this page's own template again, so that a key
	// another add-on changed since the page was loaded is posted back as it is now.
	function currentSettings(done) {
		http.request('GET', location.pathname, null, function (code, xhr) {
			var m = code === 200 && /var custom_settings = ([\s\S]*?);\s*var tarnLedgerRouter = /.exec(xhr.responseText);
			var all = null;
			if (m) {
				try { all = m[1].trim() === 'new Object()' ? {} : JSON.parse(m[1]); } catch (e) { all = null; }
			}
			done(all && typeof all === 'object' ? all : stored());
		});
	}

	// Every key as the firmware has it now, our typed ones left out, with `fields` (tarnledger_*
	// keys, as typed) put in as stored: null when a value of ours or the whole would not fit.
	function withFields(all, fields) {
		var out = {}, key;
		for (key in all) if (key.indexOf(TRY) !== 0) out[key] = String(all[key]);
		for (key in fields) {
			var value = String(fields[key]);
			if (value === '') {
				delete out[key];
				continue;
			}
			out[key] = TEXT_KEYS[key.slice(PREFIX.length)] ? encode(value) : value;
			if (out[key].length > VALUE_MAX) return null;
		}
		return utf8Length(JSON.stringify(out)) <= SETTINGS_MAX ? out : null;
	}

	function post(fields, done) {
		var body = [];
		fields.action_mode = 'apply';
		fields.action_wait = '2';
		fields.current_page = fields.next_page = location.pathname.replace(/^\//, '');
		for (var key in fields) body.push(encodeURIComponent(key) + '=' + encodeURIComponent(fields[key]));
		http.request('POST', '/start_apply.htm', body.join('&'), function (code) { done(code === 200); });
	}

	// Posts action_script and waits for the service script's next answer to that action:
	// done(its result), or null when none came.
	function ask(actionScript, action, extra, done) {
		http.getJSON(FILES + 'tarnledger_answer.json', function (code, before) {
			var seen = before && typeof before.n === 'number' ? before.n : -1;
			var fields = {action_script: actionScript};
			for (var key in extra) fields[key] = extra[key];
			post(fields, function (ok) {
				if (!ok) return done(null);
				var deadline = Date.now() + ANSWER_WAIT_MS;
				(function poll() {
					http.getJSON(FILES + 'tarnledger_answer.json', function (c, now) {
						if (now && now.n !== seen && now.action === action) return done(String(now.result));
						if (Date.now() > deadline) return done(null);
						setTimeout(poll, POLL_MS);
					});
				})();
			});
		});
	}

	// What is typed, judged by the agent: posted as the tarnledger_try_* keys with a number of this
	// check, which the service's answer names (check:N); one check at a time. done(the verdict
	// line, "toolarge", or null).
	var checking = false, nextCheck = null;
	function judge(typed, done) {
		if (checking) {
			if (nextCheck) nextCheck.done(null);
			nextCheck = {typed: typed, done: done};
			return;
		}
		checking = true;
		function finished(result) {
			checking = false;
			done(result);
			if (nextCheck) {
				var next = nextCheck;
				nextCheck = null;
				judge(next.typed, next.done);
			}
		}
		currentSettings(function (all) {
			var n = String(Math.floor(Math.random() * 100000000) + 1);
			var fields = {tarnledger_try_n: n};
			for (var key in typed) fields[key] = typed[key];
			var out = withFields(all, fields);
			if (out === null) return finished('toolarge');
			ask('start_tarnledgercheck', 'check:' + n, {amng_custom: JSON.stringify(out)}, finished);
		});
	}

	// Our settings, decoded, by their full key (tarnledger_enable, ...).
	function ours() {
		var all = stored(), out = {};
		for (var key in all) {
			if (key.indexOf(PREFIX) !== 0 || key.indexOf(TRY) === 0) continue;
			out[key] = TEXT_KEYS[key.slice(PREFIX.length)] ? decode(all[key]) : String(all[key]);
		}
		return out;
	}

	return {
		name: 'merlin',
		// The agent judges what is typed before it is saved, when the page saves (each check
		// writes the router's flash).
		checksTyped: true,
		checksWhileTyping: false,
		titleKey: 'title',
		file: function (name) { return FILES + (SERVED_AS[name] || name); },
		showMenu: function () { if (typeof show_menu === 'function') show_menu(); },
		loadSettings: function (done) { done(ours()); },
		loadVersion: function (done) {
			http.getJSON(FILES + 'tarnledger_service.json', function (code, data) {
				done(data && typeof data.version === 'string' ? data.version : '');
			});
		},
		serviceState: function (done) {
			http.getJSON(FILES + 'tarnledger_service.json', function (code, data) {
				done(data && typeof data.state === 'string' ? data.state + ' ' + data.clock : null);
			});
		},
		// The saved settings' verdict is published with them (tarnledger_check.json); anything else
		// typed goes to the service to be judged, only when the page needs the verdict to save.
		// typed: {label, beacon, listen, api, proxy}, proxy null for the saved one. done(the
		// verdict line, "toolarge", or null).
		check: function (typed, done, needed) {
			var saved = ours();
			var same = typed.label === (saved.tarnledger_label || '') && typed.beacon === (saved.tarnledger_beacon === '1') &&
				typed.listen === (saved.tarnledger_listen || '') && typed.api === (saved.tarnledger_api || '') &&
				(typed.proxy === null || typed.proxy === (saved.tarnledger_proxy || ''));
			var fields = {tarnledger_try_label: typed.label, tarnledger_try_beacon: typed.beacon ? '1' : '0',
				tarnledger_try_listen: typed.listen, tarnledger_try_api: typed.api,
				tarnledger_try_proxy: typed.proxy === null ? '' : typed.proxy, tarnledger_try_keep_proxy: typed.proxy === null ? '1' : ''};
			if (!same) return needed ? judge(fields, done) : done(null);
			getFile('tarnledger_check.json', function (verdict) {
				if (verdict === null && needed) judge(fields, done);
				else done(verdict);
			});
		},
		// fields: tarnledger_* keys as typed. done("ok", "busy", "error", "toolarge" or null).
		save: function (fields, done) {
			currentSettings(function (all) {
				var out = withFields(all, fields);
				if (out === null) return done('toolarge');
				ask('restart_tarnledger', 'restart', {amng_custom: JSON.stringify(out)}, function (result) {
					if (result !== null) custom_settings = out;
					done(result);
				});
			});
		},
		// ['once'], ['backup'], ['backup_done', NAME], ['connection'], ['diagnose'],
		// ['diagnose_done']: start_tarnledgeronce, ... (rc hands the service no name: the one
		// backup or diagnostics served is removed).
		run: function (params, done) {
			ask('start_tarnledger' + params[0].replace('_', ''), params[0], {}, done);
		}
	};
}
