# Power cuts, one per boot of the same disk (cuts.py on the host stops qemu, then boots again).
# Boot 1 makes the identity (and, with RESTORE_CUTS=1, a second one with backups of both),
# starts the daemon and runs calibration cycles (and restores) for the host to time. Every boot
# N > 1 first copies the state directory as the cut left it to OUT/N/raw, runs `address` (the
# first command to open the directory completes or drops a restore that was cut short), copies
# it again to OUT/N/after, then starts the daemon and keeps the log of its first cycle in
# OUT/N/daemon.log: that post must be accepted. Then cut N (KINDS, one word per cut: cycle or
# restore) is armed: "VR-GO N KIND" and a cycle (SIGUSR1) or an identity swap starts, and the
# host cuts the power at a moment of its choosing. After CUTS cuts the last boot ends the run.
# The host checks the copies (cuts.py).
mkdir -p /jffs/vr
boot=$(($(cat /jffs/vr/boot 2> /dev/null || echo 0) + 1))
echo $boot > /jffs/vr/boot && sync
say "BOOT $boot"
mkdir -p "$OUT/$boot"

# ident DIR: keeps DIR's identity files in OUT/ids/ADDRESS/ for the host.
ident() {
    local a
    a=$(cat "$1/address.txt") && mkdir -p "$OUT/ids/$a" && cp "$1/key.json" "$1/key.pass" "$1/address.txt" "$OUT/ids/$a/" && echo "$a"
}
# swap LINE: backs up the present identity, says "LINE PRESENT OTHER" on the console (the host's
# mark), then restores the other identity over it (--replace).
swap() {
    local present other
    present=$(cat "$STATE/address.txt")
    other=$(grep -v "$present" /jffs/vr/ids)
    "$AGENT" backup --dir "$STATE" "/jffs/vr/$present.tar.gz" > /dev/null || fail "backup of $present"
    sync
    say "$1 $present $other"
    "$AGENT" restore --dir "$STATE" "/jffs/vr/$other.tar.gz" --replace > "$OUT/$boot/restore.out" || fail "restore: $(cat "$OUT/$boot/restore.out")"
}
start_daemon() {
    "$AGENT" run --dir "$STATE" > /tmp/daemon.log 2>&1 &
    pid=$!
    wait_lines /tmp/daemon.log ' heartbeat http=' 1 120 || fail "boot $boot: no first cycle"
    cp /tmp/daemon.log "$OUT/$boot/daemon.log"
    grep -q ' heartbeat http=200 ' /tmp/daemon.log || fail "boot $boot: $(grep ' http=' /tmp/daemon.log)"
}
stop_daemon() { kill -TERM $pid && wait $pid; }

if [ $boot = 1 ]; then
    install_agent
    "$AGENT" init --dir "$STATE" > /dev/null && "$AGENT" config --dir "$STATE" || fail "init"
    ident "$STATE" > /jffs/vr/ids
    if [ "$RESTORE_CUTS" = 1 ]; then
        "$AGENT" restore --dir /tmp/probe /tmp/none.tar.gz 2> /dev/null | grep -q '^RESULT=' ||
            fail "this agent has no restore command (VROUTER_RESTORE_CUTS=0 runs the cuts without restores)"
        # A second identity, registered, and backups of both.
        "$AGENT" init --dir /jffs/other > /dev/null && "$AGENT" config --dir /jffs/other &&
            "$AGENT" once --dir /jffs/other || fail "the second identity"
        ident /jffs/other >> /jffs/vr/ids
        "$AGENT" backup --dir /jffs/other "/jffs/vr/$(cat /jffs/other/address.txt).tar.gz" > /dev/null || fail "backup"
    fi
    sync
else
    cp -a "$STATE" "$OUT/$boot/raw"
    "$AGENT" address --dir "$STATE" > /dev/null || say "WARN boot $boot: address failed"
    cp -a "$STATE" "$OUT/$boot/after"
fi
# Every file the agent puts in place, on the console as it happens: the host sees how far a
# cycle got before the cut.
"$VRTOOL" watch "$STATE" &
start_daemon
if [ $boot = 1 ]; then
    # Calibration: the host times three cycles (the files they put in place, their connection
    # to the proxy) and two restores. The guest sleeps meanwhile, as while a cut is armed.
    for i in 2 3 4; do
        say "CAL cycle"
        kill -USR1 $pid
        sleep 6
        wait_lines /tmp/daemon.log ' heartbeat http=' $i 120 || fail "calibration cycle"
    done
    if [ "$RESTORE_CUTS" = 1 ]; then
        stop_daemon
        for i in 1 2; do swap "CAL restore"; say "CAL done"; done
        start_daemon
    fi
fi
if [ $boot -gt "$CUTS" ]; then
    stop_daemon
    say "CUTS done"
    exit 0
fi
kind=$(echo $KINDS | cut -d' ' -f$boot)
if [ "$kind" = restore ]; then
    stop_daemon
    swap "GO $boot restore"
else
    say "GO $boot cycle seq=$(cat "$STATE/seq")"
    kill -USR1 $pid
fi
sleep 120
fail "cut $boot: no power cut came"
