#!/bin/sh
# A model of SoftCenter's uninstall from the app list, from the platform's contract:
# "refused while M_enable=1; otherwise the platform runs /koolshare/scripts/uninstall_M.sh with
# no arguments (exit 1 stops it there, keeping the keys); without that script it deletes
# /koolshare/*M* generically. Then it removes the softcenter_module_M_* keys and every key that
# dbus list M returns (a prefix match), and dangling links in init.d."
#
#   app_uninstall.sh M      exits 1 when refused or stopped
KSROOT=${KSROOT:-/koolshare}
module=$1
if [ "$(dbus get "${module}_enable")" = 1 ]; then
    echo "refused: $module is enabled"
    exit 1
fi
if [ -f "$KSROOT/scripts/uninstall_$module.sh" ]; then
    sh "$KSROOT/scripts/uninstall_$module.sh" || { echo "stopped: uninstall_$module.sh failed"; exit 1; }
else
    rm -rf "$KSROOT"/*/*"$module"*
fi
for prefix in "softcenter_module_${module}_" "$module"; do
    dbus list "$prefix" | while IFS= read -r line; do
        dbus remove "${line%%=*}"
    done
done
for link in "$KSROOT"/init.d/*; do
    [ -L "$link" ] && [ ! -e "$link" ] && rm -f "$link"
done
echo "uninstalled $module"
exit 0
