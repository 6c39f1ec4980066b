/* The page's calls to the router on plain Asuswrt-Merlin (no SoftCenter): the platform adapter
 * that the page (tarnledger.js) uses for reading and saving the settings, running an action of
 * the service script and fetching the files it writes.
 * - Settings are the tarnledger_* keys of the firmware's custom_settings.txt, which the page gets
 *   as `custom_settings` from the template tag <% get_custom_settings(); %>. Saving posts the
 *   whole set back to start_apply.htm as amng_custom (the web server replaces the file with it),
 *   with our keys changed, and action_script=restart_tarnledger; rc then runs the service script
 *   through the service-event hook. Free text is stored percent-encoded (the web server hands a
 *   page a value only up to its first blank, and puts it into the page as it is), and an empty
 *   value is left out.
 * - Actions are action_script=start_tarnledger<action> posted the same way without amng_custom;
 *   the service script answers in tarnledger_answer.json, numbered.
 * - Files come from /user/tarnledger/ (the add-on's folder in RAM); the service's state and
 *   version from its tarnledger_service.json there, the agent's verdict on the saved settings
 *   from tarnledger_check.json. No file goes to the router: a restore is made over SSH. */
function tarnLedgerPlatform(http) {
	'use strict';

	var FILES = '/user/tarnledger/';
	var PREFIX = 'tarnledger_';
	var ANSWER_WAIT_MS = 120000;
	var POLL_MS = 1000;
	// Our keys that hold free text.
	var TEXT_KEYS = {label: true, listen: true, api: true, proxy: true};

	// What the service script's encode() leaves out of a value, as %XX.
	function encode(text) {
		return String(text).replace(/[\u0000-\u001f\u007f]/g, '').replace(/[% "\\<>&']/g, function (c) {
			return '%' + (c.charCodeAt(0) < 16 ? '0' : '') + c.charCodeAt(0).toString(16).toUpperCase();
		});
	}

	function decode(text) {
		try { return decodeURIComponent(String(text)); } catch (e) { return String(text); }
	}

	function stored() {
		return (typeof custom_settings === 'object' && custom_settings) ? custom_settings : {};
	}

	function fresh(name) { return FILES + name + '?_=' + Date.now(); }

	function getFile(name, done) {
		http.request('GET', fresh(name), null, function (code, xhr) { done(code === 200 ? xhr.responseText : null); });
	}

	// The settings as the firmware has them now: this page's own template again, so that a key
	// another add-on changed since the page was loaded is posted back as it is now.
	function currentSettings(done) {
		http.request('GET', location.pathname + '?_=' + Date.now(), null, function (code, xhr) {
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
		http.request('POST', '/start_apply.htm', body.join('&'), function (code) { done(code === 200); });
	}

	// Posts action_script and waits for the service script's next answer to that action:
	// done(its result), or null when none came.
	function ask(actionScript, action, extra, done) {
		http.getJSON(fresh('tarnledger_answer.json'), function (code, before) {
			var seen = before && typeof before.n === 'number' ? before.n : -1;
			var fields = {action_script: actionScript};
			for (var key in extra) fields[key] = extra[key];
			post(fields, function (ok) {
				if (!ok) return done(null);
				var deadline = Date.now() + ANSWER_WAIT_MS;
				(function poll() {
					http.getJSON(fresh('tarnledger_answer.json'), function (c, now) {
						if (now && now.n !== seen && now.action === action) return done(String(now.result));
						if (Date.now() > deadline) return done(null);
						setTimeout(poll, POLL_MS);
					});
				})();
			});
		});
	}

	return {
		name: 'merlin',
		// The page cannot hand what is typed to the agent before it is saved: the agent judges the
		// saved settings (tarnledger_check.json, written at every start and save).
		checksTyped: false,
		titleKey: 'title',
		commands: {
			proxySet: '. /usr/sbin/helper.sh; am_settings_set tarnledger_proxy http://{hostPort}',
			proxyKey: 'tarnledger_proxy in /jffs/addons/custom_settings.txt',
			proxyRemove: 'sed -i "/^tarnledger_proxy /d" /jffs/addons/custom_settings.txt',
			apiRemove: 'sed -i "/^tarnledger_api /d" /jffs/addons/custom_settings.txt'
		},
		file: function (name) { return FILES + name; },
		showMenu: function () { if (typeof show_menu === 'function') show_menu(); },
		// Our settings, decoded, by their full key (tarnledger_enable, ...).
		loadSettings: function (done) {
			var all = stored(), out = {};
			for (var key in all) {
				if (key.indexOf(PREFIX) !== 0) continue;
				out[key] = TEXT_KEYS[key.slice(PREFIX.length)] ? decode(all[key]) : String(all[key]);
			}
			done(out);
		},
		loadVersion: function (done) {
			http.getJSON(fresh('tarnledger_service.json'), function (code, data) {
				done(data && typeof data.version === 'string' ? data.version : '');
			});
		},
		serviceState: function (done) {
			http.getJSON(fresh('tarnledger_service.json'), function (code, data) {
				done(data && typeof data.state === 'string' ? data.state + ' ' + data.clock : null);
			});
		},
		check: function (label, beacon, listen, done) { getFile('tarnledger_check.json', done); },
		// fields: tarnledger_* keys as typed. done("ok", "busy", "error", or null).
		save: function (fields, done) {
			currentSettings(function (all) {
				var out = {};
				// Every key as it is now, ours the page does not show (api, proxy) included.
				for (var key in all) out[key] = String(all[key]);
				for (key in fields) {
					var value = String(fields[key]);
					if (value === '') delete out[key];
					else out[key] = TEXT_KEYS[key.slice(PREFIX.length)] ? encode(value) : value;
				}
				ask('restart_tarnledger', 'restart', {amng_custom: JSON.stringify(out)}, function (result) {
					if (result !== null) custom_settings = out;
					done(result);
				});
			});
		},
		// ['once'], ['backup'], ['backup_done', NAME]: start_tarnledgeronce, ... (rc hands the
		// service no name: the one backup served is removed).
		run: function (params, done) {
			ask('start_tarnledger' + params[0].replace('_', ''), params[0], {}, done);
		}
	};
}
