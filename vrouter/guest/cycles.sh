# The daemon for CYCLES cycles over HTTPS through the proxy, each next cycle asked for with
# SIGUSR1, with its memory after every cycle; `once` and the bare scrypt in memory cgroups of
# their own; UNLOCK_PAIRS alternated unlocks against the bare scrypt (CPU time, for the bench);
# then (SURFACE=1) a cycle, the daemon and its LAN beacon with the Linux 4.1 system calls only.
# Figures go to OUT (mem, peak, unlock), the daemon's logs to OUT/*.log.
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

t0=$(uptime_s)
"$AGENT" run --dir "$STATE" > "$OUT/daemon.log" 2>&1 &
pid=$!
i=1
while [ $i -le "$CYCLES" ]; do
    wait_lines "$OUT/daemon.log" ' heartbeat http=' $i 120 || fail "cycle $i not logged in 120 s"
    sleep 1   # the cycle's files are written after its log line: at rest from here
    mem $pid cycle-$i
    [ $i = "$CYCLES" ] || kill -USR1 $pid
    i=$((i + 1))
done
say "CYCLES $CYCLES in $(since "$t0") s"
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
