#!/bin/sh
# Removes the TARN ledger add-on from SoftCenter.
#
#   uninstall_tarn_ledger.sh                 removes the add-on, keeps the agent's identity
#   uninstall_tarn_ledger.sh --remove-key    also deletes the state directory with the key
#
# The key is deleted only when asked for, and the script says so either way.

module=tarn_ledger
KSROOT=${KSROOT:-/koolshare}
PATH=$PATH:$KSROOT/bin:/usr/sbin:/usr/bin:/sbin:/bin
TARN_TMP=${TARN_TMP:-/tmp}
STATE_DIR=${TARN_STATE_DIR:-/jffs/tarn_ledger}

remove_key=
case $# in
    0) ;;
    1) [ "$1" = --remove-key ] && remove_key=1 ;;
esac
if [ $# -gt 0 ] && [ -z "$remove_key" ]; then
    echo "usage: $0 [--remove-key]" >&2
    exit 2
fi

if [ -f "$KSROOT/scripts/tarn_ledger_config.sh" ]; then
    sh "$KSROOT/scripts/tarn_ledger_config.sh" stop > /dev/null 2>&1
fi

address=
[ -r "$STATE_DIR/address.txt" ] && read -r address < "$STATE_DIR/address.txt"

rm -f "$KSROOT/bin/tarn-ledger" \
    "$KSROOT/scripts/tarn_ledger_config.sh" \
    "$KSROOT/init.d/S99tarn_ledger.sh" \
    "$KSROOT/webs/Module_tarn_ledger.asp" \
    "$KSROOT/res/icon-tarn_ledger.png" \
    "$KSROOT/res/tarn_ledger.js"
rm -f "$TARN_TMP/upload/tarn_ledger_status.json" "$TARN_TMP/tarn_ledger.log" "$TARN_TMP/tarn_ledger.log.1" \
    "$TARN_TMP/tarn_ledger_supervisor.pid" "$TARN_TMP/tarn_ledger.fifo" "$TARN_TMP/tarn_ledger.pid"
rm -rf "$TARN_TMP/tarn_ledger.lock"

for key in install version name title description; do
    dbus remove "softcenter_module_${module}_$key"
done
for key in enable label beacon listen; do
    dbus remove "${module}_$key"
done

if [ -n "$remove_key" ]; then
    case $STATE_DIR in
        '' | / | /jffs | /jffs/) echo "tarn_ledger: refusing to delete $STATE_DIR" >&2; exit 1 ;;
    esac
    if [ -d "$STATE_DIR" ]; then
        rm -rf "$STATE_DIR" || { echo "tarn_ledger: could not delete $STATE_DIR" >&2; exit 1; }
        echo "tarn_ledger: deleted the agent key ${address:+of $address }in $STATE_DIR; this identity is gone for good"
    fi
elif [ -d "$STATE_DIR" ]; then
    echo "tarn_ledger: kept the agent key ${address:+of $address }in $STATE_DIR; a new install uses it again"
    echo "tarn_ledger: to delete the key too, uninstall with --remove-key or remove that directory"
fi

rm -f "$KSROOT/scripts/uninstall_${module}.sh"
echo "tarn_ledger: add-on removed"
exit 0
