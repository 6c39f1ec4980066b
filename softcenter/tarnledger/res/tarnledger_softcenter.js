/* The page's calls to the router on SoftCenter: the platform adapter that the page
 * (tarnledger.js) uses for reading and saving the settings, running an action of the service
 * script and fetching the files it writes.
 * - Settings live in SoftCenter's key-value store (dbus): read with GET /_api/tarnledger_, saved as
 *   the fields of the script's "restart" request, which the web API stores before it runs it.
 * - Actions are POST /_api/ {id, method: tarnledger_config.sh, params, fields}; the script answers
 *   with the request's id for done, or a word ("busy", "error", ...) or data.
 * - Files come from /_temp/ (the router's /tmp/upload); a file goes to the router as a multipart
 *   form posted to /_upload. */
function tarnLedgerPlatform(http) {
	'use strict';

	var SCRIPT = 'tarnledger_config.sh';

	// SoftCenter's web API: stores the fields in dbus, then runs the script with the id and params.
	// done(answer): "ok" when the script answered with the request's id, its answer otherwise,
	// null when the router did not answer.
	function callScript(params, fields, done) {
		var id = Math.floor(Math.random() * 100000000) + 1;
		var body = JSON.stringify({id: id, method: SCRIPT, params: params, fields: fields});
		http.request('POST', '/_api/', body, function (code, xhr) {
			var data = null;
			if (code === 200) {
				try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
			}
			var result = data && data.result !== undefined ? data.result : null;
			done(result !== null && String(result) === String(id) ? 'ok' : result);
		});
	}

	function keys(prefix, done) {
		http.getJSON('/_api/' + prefix, function (code, data) {
			done((data && data.result && data.result[0]) || {});
		});
	}

	return {
		name: 'softcenter',
		// The agent judges what is typed before it is saved.
		checksTyped: true,
		titleKey: 'docTitle',
		commands: {
			proxySet: 'dbus set tarnledger_proxy=http://{hostPort}', proxyKey: 'dbus tarnledger_proxy',
			proxyRemove: 'dbus remove tarnledger_proxy', apiRemove: 'dbus remove tarnledger_api'
		},
		file: function (name) { return '/_temp/' + name; },
		showMenu: function () { if (typeof show_menu === 'function') show_menu(menu_hook); },
		loadSettings: function (done) { keys('tarnledger_', done); },
		loadVersion: function (done) {
			keys('softcenter_module_tarnledger_version', function (found) {
				done(found.softcenter_module_tarnledger_version || '');
			});
		},
		serviceState: function (done) { callScript(['status'], {}, done); },
		check: function (label, beacon, listen, done) {
			callScript(['check', label, beacon ? '1' : '0', listen], {}, done);
		},
		save: function (fields, done) { callScript(['restart'], fields, done); },
		run: function (params, done) { callScript(params, {}, done); },
		// The platform's way to bring a file to the router: a multipart form posted to /_upload,
		// whose one part is named as the file the router stores (/tmp/upload/NAME).
		upload: function (name, file, done) {
			var form = new FormData();
			form.append(name, file, name);
			http.request('POST', '/_upload', form, function (code) { done(code === 200); });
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
