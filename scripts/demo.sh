#!/usr/bin/env bash
# The agent's main job end to end on this machine: bash scripts/demo.sh BUILD_DIR
#
# Starts the development ledger on a free loopback port, makes a key in BUILD_DIR/demo-state,
# points the agent at that ledger, runs `once` twice, and shows the status, status.env and the
# ledger's log. Nothing leaves the machine; what the script starts, it stops on the way out.
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
bin="$build/src/cmd/tarn-ledger"
devledger="$build/tools/tarn-devledger"
state="$build/demo-state"
ledger_out="$build/demo-ledger.out"
ledger_log="$build/demo-ledger.log"

# The ledger is on loopback: a proxy from the caller's shell must not stand in between.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

ledger_pid=""
stop_ledger() {
    if [ -n "$ledger_pid" ]; then
        kill "$ledger_pid" 2>/dev/null || true
        wait "$ledger_pid" 2>/dev/null || true
        ledger_pid=""
    fi
}
trap stop_ledger EXIT
trap 'exit 130' INT TERM

echo "== tarn-ledger version"
"$bin" version

echo "== development ledger"
rm -f "$ledger_out" "$ledger_log"
"$devledger" --port 0 --log "$ledger_log" >"$ledger_out" 2>&1 &
ledger_pid=$!
api=""
for _ in $(seq 100); do
    api=$(sed -n 's/^tarn-devledger listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$ledger_out")
    [ -n "$api" ] && break
    kill -0 "$ledger_pid" 2>/dev/null || { cat "$ledger_out" >&2; exit 1; }
    sleep 0.05
done
[ -n "$api" ] || { echo "the development ledger did not start" >&2; exit 1; }
echo "listening on $api"

echo "== tarn-ledger init --dir $state (a fresh key)"
rm -rf "$state"
"$bin" init --dir "$state"

echo "== tarn-ledger config --dir $state --label 'demo router' --api $api"
"$bin" config --dir "$state" --label "demo router" --api "$api" --public-status "$build/demo-www/status.json"
cat "$state/config.json"

echo "== tarn-ledger health --api $api"
"$bin" health --api "$api"

for n in 1 2; do
    echo "== tarn-ledger once --dir $state (run $n)"
    "$bin" once --dir "$state" && echo "(exit status 0, nothing printed)"
done

echo "== tarn-ledger status --dir $state"
"$bin" status --dir "$state"

echo "== $state/status.env"
cat "$state/status.env"

echo "== the ledger's log ($ledger_log)"
cat "$ledger_log"
