#!/bin/sh
# SoftCenter runs this at boot: starts the TARN ledger agent when it is enabled.
KSROOT=${KSROOT:-/koolshare}
case $1 in
    stop) action=stop ;;
    restart) action=restart ;;
    *) action=start ;;
esac
exec sh "$KSROOT/scripts/tarn_ledger_config.sh" "$action"
