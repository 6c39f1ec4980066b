#!/bin/sh
# Removes the TARN ledger add-on from plain Asuswrt-Merlin, over SSH:
#
#   sh /jffs/addons/tarnledger/uninstall.sh                 removes the add-on, keeps the identity
#   sh /jffs/addons/tarnledger/uninstall.sh --remove-key    also deletes the state directory
#
# Removes exactly what the installer added: the agent, the add-on's folder, its line in each hook
# (and a hook file it created, once nothing else is in it), the page and its tab, its settings in
# custom_settings.txt and its files in RAM. Other add-ons' lines, settings and pages stay as they
# are. The key is deleted only when asked for, and the script says so either way.
#
# MERLIN_ROOT puts every path under another root (the tests' model router); empty on a router.

R=${MERLIN_ROOT:-}
# The router's own folders, when whoever started this script left them out of PATH (there they
# hold nothing but the router's tools).
type nvram > /dev/null 2>&1 || PATH=$PATH:$R/usr/sbin:$R/usr/bin:$R/sbin:$R/bin
ADDON_DIR=$R/jffs/addons/tarnledger
SCRIPTS_DIR=$R/jffs/scripts
SETTINGS=$R/jffs/addons/custom_settings.txt
STATE_DIR=$R/jffs/tarn_ledger
HOOKS="services-start wan-event service-event"
HOOK_MARK='/jffs/addons/tarnledger/tarnledger\.sh .* # tarnledger$'

remove_key=
case $# in
    0) ;;
    1) [ "$1" = --remove-key ] && remove_key=1 ;;
esac
if [ $# -gt 0 ] && [ -z "$remove_key" ]; then
    echo "usage: $0 [--remove-key]" >&2
    exit 2
fi

if [ -f "$ADDON_DIR/tarnledger.sh" ]; then
    sh "$ADDON_DIR/tarnledger.sh" stop > /dev/null 2>&1
    sh "$ADDON_DIR/tarnledger.sh" unmount > /dev/null 2>&1
fi

# Our line goes; a hook file the installer made goes too once only its first line is left.
for hook in $HOOKS; do
    file=$SCRIPTS_DIR/$hook
    [ ! -L "$file" ] || file=$(readlink -f "$file")
    [ -f "$file" ] || continue
    sed -i "\\|$HOOK_MARK|d" "$file"
    if grep -q -x -F "$hook" "$ADDON_DIR/hooks-created" 2>/dev/null &&
        [ -z "$(grep -v -e '^#!/bin/sh$' -e '^ *$' "$file")" ]; then
        rm -f "$file"
    fi
done

[ ! -f "$SETTINGS" ] || sed -i '/^tarnledger_/d' "$SETTINGS"

# The identity's address as the agent tells it (tarn-ledger info), asked before the agent goes.
address=
[ ! -f "$ADDON_DIR/tarn-ledger" ] ||
    address=$($TARN_AGENT_WRAPPER "$ADDON_DIR/tarn-ledger" info --dir "$STATE_DIR" 2> /dev/null | sed -n 's/^ADDRESS=//p')

rm -rf "$R/tmp/var/wwwext/tarnledger" "$R/tmp/tarnledger" "$ADDON_DIR"
logger -t tarnledger "add-on removed" 2>/dev/null

if [ -n "$remove_key" ]; then
    if [ -d "$STATE_DIR" ]; then
        rm -rf "$STATE_DIR" || { echo "tarnledger: could not delete $STATE_DIR" >&2; exit 1; }
        echo "tarnledger: deleted the agent key ${address:+of $address }in /jffs/tarn_ledger; this identity is gone for good"
    fi
elif [ -d "$STATE_DIR" ]; then
    echo "tarnledger: kept the agent key ${address:+of $address }in /jffs/tarn_ledger; a new install uses it again"
    echo "tarnledger: to delete the key too: rm -rf /jffs/tarn_ledger (back it up first if the identity may be needed again)"
fi
echo "tarnledger: add-on removed"
exit 0
