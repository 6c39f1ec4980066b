#!/bin/sh
# A model of the firmware's /usr/sbin/helper.sh (Asuswrt-Merlin 384.15 and later): the functions
# that add-ons source and call, as the firmware has them. The only difference is that every path
# lies under $MERLIN_ROOT, the model router's root (empty on a router).

# Sets am_webui_page to the first free user page (user1.asp … user20.asp), or to the one whose
# content already equals FILE, or to "none".
am_get_webui_page() {
	am_webui_page="none"
	for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
		page="$MERLIN_ROOT/www/user/user$i.asp"
		if [ -f "$page" ] && [ "$(md5sum < "$1")" = "$(md5sum < "$page")" ]; then
			am_webui_page="user$i.asp"
			return
		elif [ "$am_webui_page" = "none" ] && [ ! -f "$page" ]; then
			am_webui_page="user$i.asp"
		fi
	done
}

# am_settings_set KEY VALUE...: deletes the key's line, then appends "KEY VALUE...".
am_settings_set() {
	SETTINGSFILE="$MERLIN_ROOT/jffs/addons/custom_settings.txt"
	if [ -n "$1" ]; then
		[ -f "$SETTINGSFILE" ] || touch "$SETTINGSFILE"
		sed -i "/^$1 .*/d" "$SETTINGSFILE"
		echo "$@" >> "$SETTINGSFILE"
	fi
}

# am_settings_get KEY: prints the rest of the key's line (creates the file when it is missing).
am_settings_get() {
	SETTINGSFILE="$MERLIN_ROOT/jffs/addons/custom_settings.txt"
	[ -f "$SETTINGSFILE" ] || touch "$SETTINGSFILE"
	grep "^$1 " "$SETTINGSFILE" | cut -f2- -d ' '
}
