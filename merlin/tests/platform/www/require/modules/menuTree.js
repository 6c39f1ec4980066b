/* Stand-in for the firmware's /www/require/modules/menuTree.js: its shape (a require.js module
 * holding the menu's sections, one tab per line as {url: "...", tabName: "..."}), not its
 * content. Add-ons insert their tab after a line they find by a partial match. */
define(function(){
	var menuTree = {
		list: [
			{
				menuName: "Network Map",
				index: "menu_Index",
				tab: [
					{url: "index.asp", tabName: "__HIDE__"},
					{url: "NULL", tabName: "__INHERIT__"}
				]
			},
			{
				menuName: "Administration",
				index: "menu_Setting",
				tab: [
					{url: "Advanced_OperationMode_Content.asp", tabName: "Operation Mode"},
					{url: "Advanced_System_Content.asp", tabName: "System"},
					{url: "NULL", tabName: "__INHERIT__"}
				]
			},
			{
				menuName: "Tools",
				index: "menu_Tools",
				tab: [
					{url: "Tools_Sysinfo.asp", tabName: "Sysinfo"},
					{url: "Tools_OtherSettings.asp", tabName: "Other Settings"},
					{url: "NULL", tabName: "__INHERIT__"}
				]
			}
		],
		exclude: {
			menus: function(){ return []; },
			tabs: function(){ return []; }
		}
	};
	return menuTree;
});
