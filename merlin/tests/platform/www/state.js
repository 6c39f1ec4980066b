/* Stand-in for the firmware's /state.js, for the page tests: show_menu() draws the main menu and
 * the tab row of the section that holds the current page from the served menuTree.js (the
 * firmware loads it with require.js; here it is read once and run with a small define()), and the
 * banner. Only what an add-on's page calls. */
var menuTree = null;

function loadMenuTree() {
	var xhr = new XMLHttpRequest();
	xhr.open('GET', '/require/modules/menuTree.js', false);
	xhr.send(null);
	var captured = null;
	(new Function('define', xhr.responseText))(function (factory) { captured = factory(); });
	return captured;
}

function show_menu() {
	menuTree = loadMenuTree();
	var here = location.pathname.replace(/^\//, '');
	var banner = document.getElementById('TopBanner');
	if (banner) banner.innerHTML = '<div class="banner"><span class="banner_logo">ASUS</span>' +
		'<span class="banner_model">RT-AX86U</span><span class="banner_fw">Firmware: 388.1 (Asuswrt-Merlin)</span></div>';
	var main = '', tabs = '';
	menuTree.list.forEach(function (section) {
		var holds = section.tab.some(function (t) { return t.url === here; });
		main += '<div class="menu' + (holds ? ' menu_clicked' : '') + '">' + section.menuName + '</div>';
		if (!holds) return;
		section.tab.forEach(function (t) {
			if (t.url === 'NULL' || t.tabName === '__HIDE__' || t.tabName === '__INHERIT__') return;
			tabs += '<span class="' + (t.url === here ? 'tab_clicked' : 'tab') + '">' + t.tabName + '</span>';
		});
	});
	document.getElementById('mainMenu').innerHTML = main;
	document.getElementById('tabMenu').innerHTML = tabs;
}
