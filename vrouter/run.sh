#!/usr/bin/env bash
# `make vrouter-test`: the router build on a real ARM kernel, in a virtual router (qemu-system-arm,
# Debian's armhf kernel and BusyBox; see docs/developers.md, "The virtual router"). One qemu at a
# time, each part a boot of its own with a fresh ext4 /jffs disk:
#   unit    every unit-test executable of the router build; closes with "N passed, N failed"
#   addon   the add-on package installed by its install.sh through the platform model, booted,
#           upgraded and uninstalled, with only the router's BusyBox applets (ROUTER_APPLETS)
#   merlin  the plain Merlin package through the firmware's model (guest/firmware.sh), two boots
#           of one disk: installed, enabled on the page, rebooted (services-start and the WAN
#           hooks at once), the page's actions, upgraded, switched off and uninstalled, with only
#           the router's applets
#   cycles  the daemon for VROUTER_CYCLES cycles over HTTPS through a CONNECT proxy, then a
#           cycle, the daemon and its beacon with only Linux 4.1's system calls
#   cuts    VROUTER_CUTS power cuts at random moments of cycles and restores (cuts.py)
#   bench   the router's figures for `make bench` (cycles with unlock timings) into WORK/bench
# The guest reaches one address, 10.0.2.100:3128 (ledger-proxy.test), relayed to a proxy on the
# host's loopback (scripts/router-connect-relay.py) that tunnels only CONNECT to the default
# ledger's host to the development ledger, which speaks TLS with a throw-away CA's certificate;
# the guest trusts that CA as its system bundle.
#
#   VROUTER_PARTS      default "unit addon merlin cycles cuts"
#   VROUTER_CYCLES     default 20          VROUTER_CUTS   default 12 (every third a restore)
#   VROUTER_ROUTER_APPLETS=0  the add-on with the guest's whole BusyBox instead of the router's
#                      applets (the add-on's scripts need the router-ready version for 1)
#   VROUTER_RESTORE_CUTS=0    power cuts during cycles only (restores need backup/restore)
#   VROUTER_UNLOCK_PAIRS default 15 (bench)  VROUTER_SEED  the cuts' random moments
#   VROUTER_CACHE      default /var/cache/tarn-ledger-vrouter (kernel, BusyBox)
#   ROUTER_CACHE, ROUTER_BUILD as for router-build.sh; BUILD the host build (development ledger),
#   or VROUTER_DEVLEDGER the development ledger itself; PACKAGE_FILE default dist/tarnledger.tar.gz,
#   MERLIN_PACKAGE_FILE default dist/tarnledger-merlin.tar.gz
# softcenter/tests/platform/router-applets.txt is the applet list of a Merlin HND router's BusyBox
# as the platform's documentation gives it).
# Everything a run writes is in ROUTER_BUILD/vrouter.
set -euo pipefail
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
HERE=$SRC_DIR/vrouter
CACHE=$(realpath -m "${ROUTER_CACHE:-/var/cache/tarn-ledger-router}")
RBUILD=$(realpath -m "${ROUTER_BUILD:-$SRC_DIR/build-router}")
HBUILD=$(realpath -m "${BUILD:-$SRC_DIR/build}")
DEVLEDGER=${VROUTER_DEVLEDGER:-$HBUILD/tools/tarn-devledger}
PACKAGE=$(realpath -m "${PACKAGE_FILE:-$SRC_DIR/dist/tarnledger.tar.gz}")
MERLIN_PACKAGE=$(realpath -m "${MERLIN_PACKAGE_FILE:-$SRC_DIR/dist/tarnledger-merlin.tar.gz}")
APPLETS=$SRC_DIR/softcenter/tests/platform/router-applets.txt
PARTS=" ${VROUTER_PARTS:-unit addon merlin cycles cuts} "
CYCLES=${VROUTER_CYCLES:-20} CUTS=${VROUTER_CUTS:-12}
SEED=${VROUTER_SEED:-$(date +%s)}
WORK=$RBUILD/vrouter
LEDGER_HOST=ledger.tarn.network   # the default ledger's host (docs/reference/command-line.md)

now() { date +%s%N; }
secs() { local t=$(( $(now) - $1 )); printf '%d.%d' $((t / 1000000000)) $((t % 1000000000 / 100000000)); }
say() { echo "[vrouter] $*"; }
T0=$(now)
for f in "$RBUILD/tarn-ledger" "$DEVLEDGER"; do [ -x "$f" ] || { say "missing $f (make router, make build)"; exit 2; }; done
[[ $PARTS != *" addon "* ]] || [ -f "$PACKAGE" ] || { say "missing $PACKAGE (make package)"; exit 2; }
[[ $PARTS != *" merlin "* ]] || [ -f "$MERLIN_PACKAGE" ] || { say "missing $MERLIN_PACKAGE (make package)"; exit 2; }
rm -rf "$WORK" && mkdir -p "$WORK/bin"

say "qemu, kernel and BusyBox ..."
bash "$HERE/fetch.sh" | sed 's/^/[vrouter] /'
# The guest's helpers, built with the router toolchain: vrtool, and the bare scrypt of the
# bench linked with the router build's OpenSSL.
"$CACHE/bin/arm-cc" -std=c11 -Wall -Wextra -o "$WORK/bin/vrtool.full" "$HERE/vrtool.c"
"$CACHE/bin/arm-cc" -std=c11 -I"$CACHE/prefix/include" -o "$WORK/bin/scrypt_bare.full" \
    "$SRC_DIR/bench/scrypt_bare.c" -L"$CACHE/prefix/lib" -lcrypto
for t in vrtool scrypt_bare; do "$CACHE/bin/arm-objcopy" --strip-all "$WORK/bin/$t.full" "$WORK/bin/$t"; done

# The ledger behind TLS and the proxy, on the host's loopback.
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done' EXIT
wait_for() { local i; for i in $(seq 100); do grep -q "$2" "$1" 2> /dev/null && return 0; sleep 0.1; done; return 1; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=vrouter test CA" \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$LEDGER_HOST" \
    -keyout "$WORK/ledger.key" -out "$WORK/ledger.csr" 2> /dev/null
openssl x509 -req -in "$WORK/ledger.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:%s\n' "$LEDGER_HOST") -out "$WORK/ledger.pem" 2> /dev/null
"$DEVLEDGER" --port 0 --log "$WORK/ledger.log" --tls-cert "$WORK/ledger.pem" --tls-key "$WORK/ledger.key" \
    > "$WORK/ledger.out" 2>&1 & PIDS+=($!)
wait_for "$WORK/ledger.out" listening || { say "the development ledger did not start"; exit 1; }
LEDGER_PORT=$(grep -o 'listening on [a-z]*://127.0.0.1:[0-9]*' "$WORK/ledger.out" | grep -o '[0-9]*$')
PROXY_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$SRC_DIR/scripts/router-connect-relay.py" "$PROXY_PORT" "$LEDGER_HOST:443" "$LEDGER_PORT" "$WORK/proxy.log" \
    > "$WORK/proxy.out" 2>&1 & PIDS+=($!)
wait_for "$WORK/proxy.out" listening || { say "the proxy did not start"; exit 1; }
bash "$HERE/initramfs.sh" "$WORK/initramfs.gz" "$WORK/ca.pem"

# The guest sees the sources and the router build read-only at their own paths, and writes
# into WORK only.
SHARES=(-S "$SRC_DIR:ro")
[[ $RBUILD/ == "$SRC_DIR"/* ]] || SHARES+=(-S "$RBUILD:ro")
SHARES+=(-S "$WORK")
FAILED=()
# start_script PART GUEST_SCRIPT SETTINGS...: the part's start script (its settings, guest/lib.sh,
# the part's script). boot_part PART [-c NAME] [boot.sh options]: one boot of it on the disk
# WORK/PART.img; its console in WORK/PART.console (WORK/NAME.console).
start_script() {
    local part=$1 script=$2; shift 2
    mkdir -p "$WORK/$part"
    { printf '%s\n' "SRC=$SRC_DIR" "RBUILD=$RBUILD" "WORK=$WORK" "OUT=$WORK/$part" "$@"
      echo ". $HERE/guest/lib.sh"; echo ". $HERE/guest/$script"; } > "$WORK/$part.sh"
}
boot_part() {
    local part=$1 console=$1; shift
    if [ "${1:-}" = -c ]; then console=$2; shift 2; fi
    bash "$HERE/boot.sh" "${SHARES[@]}" -d "$WORK/$part.img" -f "3128:$PROXY_PORT" "$@" \
        "$WORK/initramfs.gz" "$WORK/$part.sh" > "$WORK/$console.console" 2>&1
}
part_done() {  # part_done PART STATUS T0
    tr -d '\r' < "$WORK/$1.console" | grep -a '^VR-' | grep -av '^VR-\(EV\|MEM\) ' | sed 's/^/[vrouter]   /' || true
    if [ "$2" = 0 ]; then say "$1: ok ($(secs "$3") s)"; else say "$1: FAILED ($2), console $WORK/$1.console"; FAILED+=("$1"); fi
}

if [[ $PARTS == *" unit "* ]]; then
    t=$(now); say "unit tests in the guest ..."
    tests=$(find "$RBUILD" -name '*_test' -type f -perm -u+x | sort | while read -r f; do
        [[ $(file -b "$f") == *ARM*"statically linked"* ]] && echo "$f"; done | tr '\n' ' ')
    start_script unit unit.sh "TESTS='$tests'"
    rc=0; boot_part unit -t 3000 || rc=$?
    part_done unit $rc "$t"
    tr -d '\r' < "$WORK/unit.console" | awk -v want="$(wc -w <<< "$tests")" '
        /^VR-UT / { n++; for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2] }
                    if ($3 != "rc=0" && $5 == "failed=0") crashed++ }
        END { printf "unit: %d passed, %d failed\n", v["passed"], v["failed"] + crashed + (want - n) }'
fi
if [[ $PARTS == *" addon "* ]]; then
    t=$(now); say "the add-on in the guest ..."
    start_script addon addon.sh "PACKAGE=$PACKAGE" "APPLETS=$APPLETS" "ROUTER_APPLETS=${VROUTER_ROUTER_APPLETS:-1}"
    rc=0; boot_part addon -t 900 || rc=$?
    part_done addon $rc "$t"
fi
if [[ $PARTS == *" merlin "* ]]; then
    say "the plain Merlin add-on in the guest, two boots of one disk ..."
    start_script merlin merlin.sh "MERLIN_PACKAGE=$MERLIN_PACKAGE" "APPLETS=$APPLETS" "ROUTER_APPLETS=${VROUTER_ROUTER_APPLETS:-1}"
    for b in 1 2; do
        t=$(now); rc=0; boot_part merlin -c merlin-$b -t 900 || rc=$?
        part_done merlin-$b $rc "$t"
        [ $rc = 0 ] || break
    done
fi
if [[ $PARTS == *" cycles "* ]]; then
    t=$(now); say "$CYCLES cycles, then the Linux 4.1 surface ..."
    start_script cycles cycles.sh "CYCLES=$CYCLES" "UNLOCK_PAIRS=0" "SURFACE=1"
    rc=0; boot_part cycles -t 1800 || rc=$?
    part_done cycles $rc "$t"
fi
if [[ $PARTS == *" bench "* ]]; then
    t=$(now); say "the router's figures: $CYCLES cycles, ${VROUTER_UNLOCK_PAIRS:-15} unlock pairs ..."
    start_script bench cycles.sh "CYCLES=$CYCLES" "UNLOCK_PAIRS=${VROUTER_UNLOCK_PAIRS:-15}" "SURFACE=0"
    rc=0; boot_part bench -t 1800 || rc=$?
    part_done bench $rc "$t"
fi
if [[ $PARTS == *" cuts "* ]]; then
    t=$(now); say "$CUTS power cuts (seed $SEED) ..."
    kinds=; restore=${VROUTER_RESTORE_CUTS:-1}
    for i in $(seq "$CUTS"); do if [ "$restore" = 1 ] && [ $((i % 3)) = 0 ]; then kinds+="restore "; else kinds+="cycle "; fi; done
    start_script cuts cuts.sh "CUTS=$CUTS" "KINDS='$kinds'" "RESTORE_CUTS=$restore"
    rc=0
    python3 "$HERE/cuts.py" "$WORK/cuts" "$WORK/qmp.sock" "$WORK/connects.log" "https://127.0.0.1:$LEDGER_PORT" \
        "$WORK/ca.pem" "$SEED" -- bash "$HERE/boot.sh" "${SHARES[@]}" -d "$WORK/cuts.img" -f "3128:$PROXY_PORT" \
        -M "$WORK/qmp.sock" -t 900 "$WORK/initramfs.gz" "$WORK/cuts.sh" | sed 's/^/[vrouter] /' || rc=$?
    if [ $rc = 0 ] && ! e2fsck -fn "$WORK/cuts.img" > "$WORK/e2fsck.log" 2>&1; then say "e2fsck: the /jffs image is not clean"; rc=1; fi
    if [ $rc = 0 ]; then say "cuts: ok ($(secs "$t") s)"; else say "cuts: FAILED, console $WORK/cuts/console.log"; FAILED+=(cuts); fi
fi

if ((${#FAILED[@]})); then say "FAILED: ${FAILED[*]} (total $(secs "$T0") s)"; exit 1; fi
say "all passed in $(secs "$T0") s"
