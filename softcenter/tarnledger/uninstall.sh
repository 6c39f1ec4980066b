#!/bin/sh
# Removes the TARN ledger add-on (SoftCenter module "tarnledger"). Installed as
# /koolshare/scripts/uninstall_tarnledger.sh; SoftCenter's app list runs it without arguments.
#
#   uninstall_tarnledger.sh                 removes the add-on, keeps the agent's identity
#   uninstall_tarnledger.sh --remove-key    also deletes the state directory with the key
#
# The key is deleted only when asked for, and the script says so either way.

module=tarnledger
KSROOT=${KSROOT:-/koolshare}
PATH=$KSROOT/bin:$PATH
# The router's own folders, when whoever started this script left them out of PATH (there they
# hold nothing but the router's tools).
type nvram > /dev/null 2>&1 || PATH=$PATH:/usr/sbin:/usr/bin:/sbin:/bin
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

if [ -f "$KSROOT/scripts/${module}_config.sh" ]; then
    sh "$KSROOT/scripts/${module}_config.sh" stop > /dev/null 2>&1
fi

# The identity's address as the agent tells it (tarn-ledger info), asked before the agent goes.
address=
[ ! -f "$KSROOT/bin/tarn-ledger" ] ||
    address=$($TARN_AGENT_WRAPPER "$KSROOT/bin/tarn-ledger" info --dir "$STATE_DIR" 2> /dev/null | sed -n 's/^ADDRESS=//p')

rm -f "$KSROOT/bin/tarn-ledger" \
    "$KSROOT/scripts/${module}_config.sh" \
    "$KSROOT/scripts/${module}_service.sh" \
    "$KSROOT/init.d/S99${module}.sh" \
    "$KSROOT/webs/Module_${module}.asp" \
    "$KSROOT/res/icon-${module}.png" \
    "$KSROOT/res/${module}.js" \
    "$KSROOT/res/${module}_softcenter.js" \
    "$KSROOT/res/${module}.css"
# Its files in /tmp: rm removes a link itself, never what it points to. The older names are
# those of earlier versions of this script.
rm -f "$TARN_TMP/upload/${module}_status.json" "$TARN_TMP/upload/${module}_status.attempt.json" \
    "$TARN_TMP/upload/${module}_log.txt" "$TARN_TMP/upload/${module}_log.txt.1" \
    "$TARN_TMP/upload/${module}"_backup_*.tar.gz "$TARN_TMP/upload/${module}_restore.tar.gz" \
    "$TARN_TMP/upload/${module}"_answer_*.json "$TARN_TMP/upload/${module}"_upload_* \
    "$TARN_TMP/upload/${module}_cycle.json" "$TARN_TMP/${module}_cycle.env" \
    "$TARN_TMP/${module}_supervisor.pid" "$TARN_TMP/${module}.fifo" "$TARN_TMP/${module}_clock_checked" \
    "$TARN_TMP/${module}_clock_waiting"
rm -rf "$TARN_TMP/.${module}" "$TARN_TMP/${module}" "$TARN_TMP/${module}.lock"

# Every key of the add-on: its settings and records, and what the app list shows.
for prefix in "softcenter_module_${module}_" "${module}_"; do
    dbus list "$prefix" | while IFS= read -r line; do
        key=${line%%=*}
        case $key in "$prefix"*) dbus remove "$key" ;; esac
    done
done

if [ -n "$remove_key" ]; then
    case $STATE_DIR in
        '' | / | /jffs | /jffs/) echo "tarnledger: refusing to delete $STATE_DIR" >&2; exit 1 ;;
    esac
    if [ -d "$STATE_DIR" ]; then
        rm -rf "$STATE_DIR" || { echo "tarnledger: could not delete $STATE_DIR" >&2; exit 1; }
        echo "tarnledger: deleted the agent key ${address:+of $address }in $STATE_DIR; this identity is gone for good"
    fi
elif [ -d "$STATE_DIR" ]; then
    echo "tarnledger: kept the agent key ${address:+of $address }in $STATE_DIR; a new install uses it again"
    echo "tarnledger: to delete the key too: rm -rf $STATE_DIR (back it up first if the identity may be needed again)"
fi

rm -f "$KSROOT/scripts/uninstall_${module}.sh"
echo "tarnledger: add-on removed"
exit 0
