/* The add-on's page on plain Merlin: the settings, saved through the platform adapter
 * (tarnledger_merlin.js). */
var tarnLedger = (function () {
	'use strict';

	function $(id) { return document.getElementById(id); }

	function message(text) { $('tl_message').textContent = text; }

	function showSettings() {
		var s = tarnLedgerPlatform.settings();
		$('tl_enable').checked = s.enable === '1';
		$('tl_enable_off').checked = s.enable !== '1';
		$('tl_label').value = s.label || '';
		$('tl_beacon').checked = s.beacon === '1';
		$('tl_beacon_off').checked = s.beacon !== '1';
		$('tl_listen').value = s.listen || '';
		beaconToggled();
	}

	function beaconToggled() { $('tl_listen').disabled = !$('tl_beacon').checked; }

	function save() {
		$('tl_save').disabled = true;
		message('Saving…');
		tarnLedgerPlatform.saveSettings({
			enable: $('tl_enable').checked, label: $('tl_label').value,
			beacon: $('tl_beacon').checked, listen: $('tl_listen').value.trim()
		}, function (result) {
			$('tl_save').disabled = false;
			message(result === 'ok' ? 'Saved.' : result === null ? 'The router did not answer.' : 'Saving failed.');
		});
	}

	function init() {
		if (typeof show_menu === 'function') show_menu();
		showSettings();
	}

	return {init: init, save: save, beaconToggled: beaconToggled,
		heartbeatNow: function () {}, copyAddress: function () {}, backup: function () {}};
})();

function initial() { tarnLedger.init(); }
