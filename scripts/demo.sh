#!/usr/bin/env bash
# The agent on an embedded default setup: bash scripts/demo.sh BUILD_DIR
# Everything it writes stays in BUILD_DIR/demo-state.
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
bin="$build/src/cmd/tarn-ledger"
state="$build/demo-state"

echo "== tarn-ledger version"
"$bin" version

echo "== tarn-ledger config --dir $state"
"$bin" config --dir "$state" --label "demo router" --beacon 1 --listen 127.0.0.1:8765
echo "-- $state/config.json ($(stat -c %a "$state/config.json"))"
cat "$state/config.json"
