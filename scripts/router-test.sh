#!/usr/bin/env bash
# Runs the test suite against the router executable (make router) under qemu-arm-static:
#   1. the executable is a static 32-bit ARM ELF without interpreter;
#   2. the unit tests, cross-built with it, run under the emulator (ctest in the router build);
#   3. the process-level tests of the host build (BUILD/tests/*_test) drive the ARM executable
#      through the emulator (TARN_LEDGER_BIN, TARN_LEDGER_WRAPPER);
#   4. end to end over HTTPS: init, config, once and health against the development ledger
#      behind a local CA, reached through a proxy whose name only a private /etc/hosts knows.
# Every emulated program runs with qemu's -L and a private root holding its own etc/hosts and
# etc/resolv.conf (nameserver 127.0.0.1): no name lookup made here ever leaves loopback.
#
#   ROUTER_CACHE, ROUTER_BUILD as for router-build.sh; BUILD the host build (default build);
#   ROUTER_TEST_PARTS a subset of "unit process e2e" (default all three)
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
CACHE=$(realpath -m "${ROUTER_CACHE:-/var/cache/tarn-ledger-router}")
RBUILD=$(realpath -m "${ROUTER_BUILD:-$SRC_DIR/build-router}")
HBUILD=$(realpath -m "${BUILD:-$SRC_DIR/build}")
JOBS=${JOBS:-2}
BIN=$RBUILD/tarn-ledger
WRAPPER="qemu-arm-static -L $CACHE/qemu-root"
PARTS=" ${ROUTER_TEST_PARTS:-unit process e2e} "

# Process tests that cannot run under user-mode emulation, as GoogleTest filter patterns; the
# developers' guide (docs/developers.md, "The router build") lists each with its reason. They
# are skipped only here.
EMULATION_SKIPS=(
)

now() { date +%s%N; }
secs() { local t=$(( $(now) - $1 )); printf '%d.%d' $((t / 1000000000)) $((t % 1000000000 / 100000000)); }
T0=$(now)
FAILED=()
say() { echo "[router-test] $*"; }

# ---------------------------------------------------------------- 1. the executable
desc=$(file -b "$BIN")
say "$BIN: $desc"
if [[ $desc != *"ARM, EABI5"* || $desc != *"statically linked"* || $desc == *interpreter* ]]; then
    say "FAIL: not a static ARM executable"; exit 1
fi

# ---------------------------------------------------------------- 2. unit tests under qemu
unit_tests() {
t=$(now)
say "unit tests (cross-built, under qemu) ..."
if ctest --test-dir "$RBUILD" --output-on-failure -j"$JOBS" > "$RBUILD/router-unit.log" 2>&1; then
    say "unit tests: $(grep -E 'tests passed' "$RBUILD/router-unit.log") ($(secs "$t") s)"
else
    sed -n '/The following tests FAILED/,$p' "$RBUILD/router-unit.log"
    say "unit tests FAILED, full log $RBUILD/router-unit.log"; FAILED+=(unit)
fi
}
[[ $PARTS != *" unit "* ]] || unit_tests

# ---------------------------------------------------------------- 3. process tests on the ARM binary
process_tests() {
t=$(now)
filter="*"
((${#EMULATION_SKIPS[@]} == 0)) || filter="*-$(IFS=:; echo "${EMULATION_SKIPS[*]}")"
mkdir -p "$HBUILD/test-tmp-router"
run_process_test() {  # run_process_test EXE: one host test executable against the ARM binary
    TARN_LEDGER_BIN=$BIN TARN_LEDGER_WRAPPER=$WRAPPER TARN_TEST_TMP=$HBUILD/test-tmp-router \
        "$1" --gtest_filter="$filter" --gtest_brief=1 > "$1.router.log" 2>&1
}
shopt -s nullglob
tests=("$HBUILD"/tests/*_test)
say "process tests on the ARM binary: ${#tests[@]} executables ..."
declare -A pid_of
for exe in "${tests[@]}"; do
    while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || true; done
    run_process_test "$exe" & pid_of[$exe]=$!
done
for exe in "${tests[@]}"; do
    if wait "${pid_of[$exe]}"; then
        say "  ok   $(basename "$exe"): $(grep -Eo '[0-9]+ tests? from [0-9]+ test suites? ran' "$exe.router.log" | head -1)"
    else
        cat "$exe.router.log"
        say "  FAIL $(basename "$exe") (log $exe.router.log)"; FAILED+=("$(basename "$exe")")
    fi
done
say "process tests: $(secs "$t") s"
}
[[ $PARTS != *" process "* ]] || process_tests

# ---------------------------------------------------------------- 4. HTTPS, proxy and /etc/hosts
t=$(now)
E2E=$(mktemp -d "$HBUILD/router-e2e.XXXXXX")
PIDS=()
cleanup() { local p; for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done; }
trap cleanup EXIT
e2e_fail() { say "  FAIL $*"; FAILED+=(e2e); }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for FILE TEXT: up to 10 s
    local i; for i in $(seq 100); do grep -q "$2" "$1" 2> /dev/null && return 0; sleep 0.1; done; return 1
}

e2e() {
    local root=$E2E/root state=$E2E/state
    # The private root: a proxy name only this hosts file knows, and a nameserver on loopback
    # (nothing listens there, so a lookup that missed the hosts file fails instead of leaking).
    mkdir -p "$root/etc" "$root/router-probe"
    printf '127.0.0.1 localhost\n127.0.0.1 ledger-proxy.test\n' > "$root/etc/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$root/etc/resolv.conf"
    local arm=(qemu-arm-static -L "$root" "$BIN")
    # Before any lookup: prove the emulator really shows the guest this root. The state
    # directory /router-probe exists only inside it.
    printf '{"probe":"private-root"}\n' > "$root/router-probe/status.json"
    if [ "$("${arm[@]}" status --dir /router-probe 2>&1)" != '{"probe":"private-root"}' ]; then
        e2e_fail "qemu -L does not give the guest its private root; resolver check not run"; return
    fi

    "${arm[@]}" init --dir "$state" > "$E2E/init.out" || { e2e_fail "init"; return; }
    "${arm[@]}" config --dir "$state" || { e2e_fail "config"; return; }
    # The configured API base is the default ledger's HTTPS URL; its host gets a certificate
    # from a throw-away CA.
    local host
    host=$(sed -n 's|.*"api": "https://\([^/:"]*\)[/"].*|\1|p' "$state/config.json")
    [ -n "$host" ] || { e2e_fail "no https API base in config.json"; return; }
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=router-test CA" \
        -keyout "$E2E/ca.key" -out "$E2E/ca.pem" 2> /dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
        -keyout "$E2E/ledger.key" -out "$E2E/ledger.csr" 2> /dev/null
    printf 'subjectAltName=DNS:%s\n' "$host" > "$E2E/san.ext"
    openssl x509 -req -in "$E2E/ledger.csr" -CA "$E2E/ca.pem" -CAkey "$E2E/ca.key" -CAcreateserial -days 2 \
        -extfile "$E2E/san.ext" -out "$E2E/ledger.pem" 2> /dev/null

    "$HBUILD/tools/tarn-devledger" --port 0 --log "$E2E/ledger.log" \
        --tls-cert "$E2E/ledger.pem" --tls-key "$E2E/ledger.key" > "$E2E/ledger.out" 2>&1 & PIDS+=($!)
    wait_for "$E2E/ledger.out" listening || { e2e_fail "development ledger did not start"; return; }
    local ledger_port relay_port
    ledger_port=$(grep -o 'listening on [a-z]*://127.0.0.1:[0-9]*' "$E2E/ledger.out" | grep -o '[0-9]*$')
    relay_port=$(free_port)
    python3 "$SRC_DIR/scripts/router-connect-relay.py" "$relay_port" "$host:443" "$ledger_port" "$E2E/relay.log" \
        > "$E2E/relay.out" 2>&1 & PIDS+=($!)
    wait_for "$E2E/relay.out" listening || { e2e_fail "relay did not start"; return; }

    local env=(env -u NO_PROXY -u no_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy -u SSL_CERT_DIR
               -u SSL_CERT_FILE HTTPS_PROXY="http://ledger-proxy.test:$relay_port")
    # Without the CA (the system store only) the ledger's certificate is refused.
    if "${env[@]}" "${arm[@]}" health > "$E2E/health-noca.out" 2>&1; then
        e2e_fail "health succeeded without trusting the test CA"
    else
        say "  ok   untrusted certificate refused: $(head -c 160 "$E2E/health-noca.out")"
    fi
    if "${env[@]}" SSL_CERT_FILE="$E2E/ca.pem" "${arm[@]}" health > "$E2E/health.out" 2>&1; then
        say "  ok   health over HTTPS via ledger-proxy.test: $(head -c 120 "$E2E/health.out")"
    else
        e2e_fail "health over HTTPS: $(cat "$E2E/health.out")"
    fi
    if "${env[@]}" SSL_CERT_FILE="$E2E/ca.pem" "${arm[@]}" once --dir "$state" > "$E2E/once.out" 2>&1; then
        local verified
        verified=$(grep -c 'verified' "$E2E/ledger.log" || true)
        if grep -q '^LAST_HTTP=200$' "$state/status.env" && [ "$verified" -ge 2 ]; then
            say "  ok   once registered and sent a heartbeat over HTTPS ($verified verified requests)"
        else
            e2e_fail "once: status.env or ledger log unexpected"; cat "$state/status.env" "$E2E/ledger.log"
        fi
    else
        e2e_fail "once: $(cat "$E2E/once.out")"
    fi
    # The relay saw the agent's tunnels: the proxy name was resolved through the private hosts file.
    grep -q "^CONNECT $host:443 " "$E2E/relay.log" || e2e_fail "the relay saw no CONNECT to $host:443"
}
if [[ $PARTS == *" e2e "* ]]; then
    t=$(now)
    say "end to end: HTTPS with a local CA, through a proxy named in a private /etc/hosts ..."
    e2e
    cleanup; PIDS=()
    say "end to end: $(secs "$t") s"
fi

if ((${#FAILED[@]})); then say "FAILED: ${FAILED[*]} (total $(secs "$T0") s)"; exit 1; fi
rm -rf "$E2E"
say "all passed in $(secs "$T0") s"
