# The daemon for CYCLES cycles over HTTPS through the proxy, each next cycle asked for with
# SIGUSR1, with its memory after every cycle; `once` and the bare scrypt in memory cgroups of
# their own; UNLOCK_PAIRS alternated unlocks against the bare scrypt (CPU time, for the bench);
# then (SURFACE=1) a cycle, the daemon and its LAN beacon with the Linux 4.1 system calls only.
# What the daemon's cycles write to /jffs is read from the disk's block device counters.
# Figures go to OUT (mem, peak, unlock, flash), the daemon's logs to OUT/*.log.
isolated
install_agent
peak init "$AGENT" init --dir "$STATE" || fail "init"
"$AGENT" config --dir "$STATE" || fail "config"
address=$(cat "$STATE/address.txt")
peak once "$AGENT" once --dir "$STATE" || fail "once"
grep -q '^LAST_HTTP=200$' "$STATE/status.env" || fail "once: $(cat "$STATE/status.env")"

# The bare scrypt with the key's passphrase, salt and parameters: the reference for the unlock.
kdf() { tr -d ' \n' < "$STATE/key.json" | sed -n "s/.*\"$1\":\"\{0,1\}\([0-9a-f]*\).*/\1/p"; }
bare="$SCRYPT_BARE $(cat "$STATE/key.pass") $(kdf salt) $(kdf n) $(kdf r) $(kdf p)"
peak bare $bare || fail "bare scrypt"
i=0
while [ "$i" -lt "${UNLOCK_PAIRS:-0}" ]; do
    # ABBA: neither side always runs first.
    if [ $((i % 2)) = 0 ]; then set -- tarn bare; else set -- bare tarn; fi
    for side; do
        if [ "$side" = tarn ]; then "$VRTOOL" rusage "$OUT/unlock.tarn" "$AGENT" address --dir "$STATE" > /dev/null
        else "$VRTOOL" rusage "$OUT/unlock.bare" $bare > /dev/null; fi || fail "unlock $side"
    done
    i=$((i + 1))
done

# The /jffs disk's counters (/sys/block/DEV/stat): sectors written (of 512 bytes, field 7) and
# flushes (field 16, on Linux 5.5 and later).
dev=$(awk '$2 == "/jffs" { sub("^/dev/", "", $1); print $1 }' /proc/mounts)
[ -r "/sys/block/$dev/stat" ] || fail "no block device counters for /jffs ($dev)"
disk() { set -- $(cat "/sys/block/$dev/stat"); echo "$7 ${16:-none}"; }
# Until the counters stand still for a second: the cycle's last flush has reached the disk.
settle() {
    local a b n=0
    b=$(disk)
    while [ $n -lt 30 ]; do
        sleep 1
        a=$b; b=$(disk)
        [ "$a" != "$b" ] || return 0
        n=$((n + 1))
    done
    fail "/jffs still being written after 30 s"
}
# A cycle's last file is attempt.json: it differs from the previous cycle's once it is in place.
cycle_written() { ! cmp -s "$STATE/attempt.json" /tmp/attempt.prev; }

t0=$(uptime_s)
cp "$STATE/attempt.json" /tmp/attempt.prev
"$AGENT" run --dir "$STATE" > "$OUT/daemon.log" 2>&1 &
pid=$!
i=1
while [ $i -le "$CYCLES" ]; do
    wait_lines "$OUT/daemon.log" ' heartbeat http=' $i 120 || fail "cycle $i not logged in 120 s"
    wait_until 60 cycle_written || fail "cycle $i: attempt.json not written in 60 s"
    settle
    mem $pid cycle-$i
    # From the end of the first cycle to the end of the last, each end made certain by a sync;
    # what a sync with nothing to write costs is measured once and taken off.
    if [ $i = 1 ]; then sync; idle=$(disk); sync; first=$(disk); fi
    [ $i != "$CYCLES" ] || { sync; last=$(disk); }
    cp "$STATE/attempt.json" /tmp/attempt.prev
    [ $i = "$CYCLES" ] || kill -USR1 $pid
    i=$((i + 1))
done
say "CYCLES $CYCLES in $(since "$t0") s"
if [ "$CYCLES" -gt 1 ]; then
    set -- $idle $first $last
    flushes=none
    [ "$2" = none ] || flushes=$(($6 - $4 - ($4 - $2)))
    # What the design must make durable in a cycle: the counter before the post, the state after.
    echo "cycles=$((CYCLES - 1)) sectors=$(($5 - $3 - ($3 - $1))) flushes=$flushes idle_sectors=$(($3 - $1))" \
        "idle_flushes=$([ "$2" = none ] && echo none || echo $(($4 - $2))) block=$(stat -f -c %S /jffs)" \
        "seq_bytes=$(wc -c < "$STATE/seq") state_bytes=$(wc -c < "$STATE/state.json")" > "$OUT/flash"
    say "FLASH $(cat "$OUT/flash")"
fi
kill -TERM $pid; wait $pid || fail "the daemon exited $?"
accepted=$(grep -c ' heartbeat http=200 ' "$OUT/daemon.log")
[ "$accepted" = "$CYCLES" ] || fail "$accepted of $CYCLES heartbeats accepted: $(grep ' heartbeat http=' "$OUT/daemon.log" | grep -v 'http=200 ' | head -1)"
say "DAEMON $address $accepted heartbeats accepted"

[ "${SURFACE:-1}" = 1 ] || exit 0
# The Linux 4.1 surface: a cycle, then the daemon with its beacon on the LAN address.
beacon=10.0.2.15:8765
"$AGENT" config --dir "$STATE" --beacon 1 --listen $beacon || fail "config --beacon"
"$VRTOOL" surface 4.1 "$AGENT" once --dir "$STATE" || fail "once on the 4.1 surface"
grep -q '^LAST_HTTP=200$' "$STATE/status.env" || fail "once on the 4.1 surface: $(cat "$STATE/status.env")"
"$VRTOOL" surface 4.1 "$AGENT" run --dir "$STATE" > "$OUT/surface.log" 2>&1 &
pid=$!
wait_lines "$OUT/surface.log" ' heartbeat http=' 1 120 || fail "no cycle on the 4.1 surface"
grep -q " beacon $beacon\$" "$OUT/surface.log" || fail "beacon: $(grep beacon "$OUT/surface.log")"
got=$(wget -q -O - "http://$beacon/") || fail "beacon GET"
case $got in *"\"agent\":\"$address\""*) ;; *) fail "beacon answered $got" ;; esac
kill -USR1 $pid
wait_lines "$OUT/surface.log" ' heartbeat http=' 2 120 || fail "no second cycle on the 4.1 surface"
kill -TERM $pid; wait $pid || fail "the daemon on the 4.1 surface exited $?"
[ "$(grep -c ' heartbeat http=200 ' "$OUT/surface.log")" = 2 ] || fail "4.1 surface: $(grep ' heartbeat http=' "$OUT/surface.log")"
say "SURFACE 4.1 once, 2 daemon cycles and the beacon ($got)"
