#!/usr/bin/env bash
# `make sanitize`: the tests under the compiler's sanitizers (GCC 12).
#   1. ASAN_BUILD (build-asan): everything, the tarn-ledger binary and the development ledger
#      included, with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery: the first
#      error ends the process), then every unit and process test with ctest.
#   2. TSAN_BUILD (build-tsan): ThreadSanitizer, and the tests where threads meet: the daemon
#      (process tests against the instrumented binary), the cancellation context, the daemon's
#      signal queue and timer, and the beacon's server.
# Sanitizer reports are written to <build>/sanitizer-reports/ (one file per process that had
# one) as well as failing the process; the script lists them and exits 1 when there is any or
# when a test fails.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
asan=${ASAN_BUILD:-build-asan}
tsan=${TSAN_BUILD:-build-tsan}
jobs=${JOBS:-2}
parts=${SANITIZE_PARTS:-asan tsan}
failed=0

# configure DIR FLAGS: a RelWithDebInfo build at -O1 (readable stacks, tolerable speed).
configure() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" > /dev/null
}

# reports DIR NAME: lists the sanitizer reports left in DIR; 1 when there are any.
reports() {
  local dir=$1 name=$2 files
  files=$(find "$dir" -type f 2>/dev/null | sort)
  if [ -z "$files" ]; then
    echo "$name: no sanitizer report"
    return 0
  fi
  echo "$name: $(wc -l <<< "$files") sanitizer report(s):"
  local f
  for f in $files; do
    echo "---- $f"
    head -n 60 "$f"
  done
  return 1
}

if [[ " $parts " == *" asan "* ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: $asan" >&2
  start=$SECONDS
  configure "$asan" "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake --build "$asan" -j"$jobs"
  built=$SECONDS
  out="$here/$asan/sanitizer-reports"
  rm -rf "$out" && mkdir -p "$out"
  # The page tests are left out: they drive the add-on's pages in Chromium against stand-ins of
  # the routers' web servers; the one agent command they run (config --check) the process tests
  # cover here.
  status=0
  # The instrumented agent is about 44 MiB: the Merlin model's /jffs gets room for its install.
  (cd "$asan" && MODEL_JFFS_FREE_KB=131072 \
   ASAN_OPTIONS="log_path=$out/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
   UBSAN_OPTIONS="log_path=$out/ubsan:print_stacktrace=1:halt_on_error=1" \
   ctest --output-on-failure -j"$jobs" -E '^(softcenter|merlin)_page$') || status=$?
  ((status == 0)) || { echo "asan: tests failed (ctest status $status)"; failed=1; }
  echo "asan: build $((built - start)) s, tests $((SECONDS - built)) s"
  reports "$out" asan || failed=1
fi

if [[ " $parts " == *" tsan "* ]]; then
  echo "== ThreadSanitizer: $tsan" >&2
  start=$SECONDS
  configure "$tsan" "-fsanitize=thread"
  tests=(tests/daemon_test src/base/base_context_test src/agent/agent_run_events_test src/beacon/beacon_beacon_test)
  cmake --build "$tsan" -j"$jobs" --target tarn-ledger tarn-devledger "${tests[@]##*/}"
  built=$SECONDS
  out="$here/$tsan/sanitizer-reports"
  rm -rf "$out" && mkdir -p "$out" "$tsan/test-tmp"
  for t in "${tests[@]}"; do
    echo "-- $t" >&2
    status=0
    TARN_TEST_TMP="$here/$tsan/test-tmp" TSAN_OPTIONS="log_path=$out/tsan:second_deadlock_stack=1" \
      "$tsan/$t" --gtest_brief=1 || status=$?
    ((status == 0)) || { echo "tsan: $t failed (status $status)"; failed=1; }
  done
  echo "tsan: build $((built - start)) s, tests $((SECONDS - built)) s"
  reports "$out" tsan || failed=1
fi

exit "$failed"
