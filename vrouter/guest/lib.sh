# What every part run in the guest shares (BusyBox sh). run.sh on the host writes each part's
# start script: the settings (SRC, RBUILD, WORK, OUT and the part's own), then this file, then
# the part. Lines starting with VR- go to the console, the host reads them there.

AGENT=/jffs/tarn-ledger                 # run from the disk, as from the router's flash
STATE=/jffs/tarn_ledger
VRTOOL=/jffs/.vr/vrtool
SCRYPT_BARE=/jffs/.vr/scrypt_bare
export HTTPS_PROXY=http://ledger-proxy.test:3128   # the router reaches the internet this way

say() { echo "VR-$*"; }
fail() { say "FAIL $*"; exit 1; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }'; }

# wait_until SECS CMD...: until CMD succeeds, polled every 0.2 s; 1 after SECS.
wait_until() {
    local n=0 steps=$(($1 * 5))
    shift
    until "$@"; do
        n=$((n + 1)); [ $n -le $steps ] || return 1; /bin/busybox usleep 200000
    done
}

# router_applets FILE: with ROUTER_APPLETS=1 (the default) only the applets of a Merlin HND
# router's BusyBox (FILE, a list) are left in /bin, /sbin, /usr/bin and /usr/sbin, for everything
# the add-on runs; a part's own steps call other tools as `/bin/busybox NAME`.
router_applets() {
    local bb=/bin/busybox keep d f a missing=
    if [ "${ROUTER_APPLETS:-1}" != 1 ]; then
        say "APPLETS the guest's whole BusyBox (ROUTER_APPLETS=0)"
        return 0
    fi
    keep=" $($bb tr '\n' ' ' < "$1") "
    for d in /bin /sbin /usr/bin /usr/sbin; do
        for f in $d/*; do
            [ -L "$f" ] && [ "$($bb readlink "$f")" = "$bb" ] || continue
            case $keep in *" ${f##*/} "*) ;; *) $bb rm "$f" ;; esac
        done
    done
    for a in $keep; do [ -e /bin/$a ] || [ -e /sbin/$a ] || [ -e /usr/bin/$a ] || [ -e /usr/sbin/$a ] || missing="$missing $a"; done
    say "APPLETS only the router's: $($bb ls /bin /sbin /usr/bin /usr/sbin | $bb grep -vc ':$') names left${missing:+; not in this BusyBox:$missing}"
}

# install_agent: the router build's agent and the helpers onto the disk.
install_agent() {
    mkdir -p /jffs/.vr && cp "$WORK/bin/vrtool" "$WORK/bin/scrypt_bare" /jffs/.vr/ &&
        cp "$RBUILD/tarn-ledger" "$AGENT" && chmod 755 "$AGENT" /jffs/.vr/*
}

# wait_lines FILE PATTERN N SECS: until FILE has N lines matching PATTERN; 1 after SECS.
wait_lines() {
    local n=0 count
    while :; do
        # A file not made yet (its writer not started) holds no line: 0, not an empty number.
        count=$(grep -c "$2" "$1" 2> /dev/null)
        [ "${count:-0}" -lt "$3" ] || return 0
        n=$((n + 1)); [ $n -le $(($4 * 10)) ] || return 1; sleep 0.1
    done
}

# mem PID LABEL: the process's memory (kB) from /proc, as a line on the console and in OUT/mem.
mem() {
    local line
    line="$2 $(awk '/^(VmHWM|VmRSS|RssAnon|RssFile):/ { printf "%s=%s ", substr($1, 1, length($1) - 1), $2 }' /proc/$1/status)"
    say "MEM $line"; echo "$line" >> "$OUT/mem"
}

# peak LABEL CMD...: runs CMD in a memory cgroup of its own; the peak (memory.peak: what the
# kernel charged to it, anonymous memory and page cache) goes to the console and OUT/peak.
peak() {
    local label=$1 g=/sys/fs/cgroup/peak.$$ rc
    shift
    mkdir "$g"
    sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' peak "$g" "$@"; rc=$?
    say "PEAK $label rc=$rc peak_kB=$(($(cat "$g/memory.peak") / 1024))"
    echo "$label $(($(cat "$g/memory.peak") / 1024))" >> "$OUT/peak"
    rmdir "$g"
    return $rc
}

# isolated: the guest reaches nothing but the relayed address: no default route, and the
# host's own address in slirp (10.0.2.2) refuses.
isolated() {
    ip route | grep -q '^default' && fail "the guest has a default route"
    if nc -w 3 10.0.2.2 22 < /dev/null > /dev/null 2>&1; then fail "the guest reached 10.0.2.2"; fi
    say "ISOLATED no default route; 10.0.2.2 refused; 10.0.2.100:3128 is the only way out"
}
