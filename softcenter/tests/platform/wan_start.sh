#!/bin/sh
# A model of SoftCenter's boot hook, from the platform's contract: "On every WAN (re)connect the
# platform runs each executable /koolshare/init.d/S<NN>*.sh start in number order."
KSROOT=${KSROOT:-/koolshare}
for script in $(ls "$KSROOT"/init.d/S[0-9][0-9]*.sh 2>/dev/null | sort); do
    [ -x "$script" ] || continue
    sh "$script" start
done
exit 0
