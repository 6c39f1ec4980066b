#!/bin/sh
# SoftCenter runs this with "start" on every WAN (re)connect: starts the TARN ledger agent when
# it is enabled. Safe to repeat: a running agent is left alone.
KSROOT=${KSROOT:-/koolshare}
case $1 in
    stop) action=stop ;;
    restart) action=restart ;;
    *) action=start ;;
esac
exec sh "$KSROOT/scripts/tarnledger_config.sh" "$action"
