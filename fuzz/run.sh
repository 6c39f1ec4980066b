#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets (fuzz/*.cpp) with clang 16, libc++, AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer into FUZZ_BUILD (see cmake/fuzz.cmake), then runs each
# for FUZZ_SECONDS, one after the other, from a working copy of its checked-in corpus
# (FUZZ_BUILD/corpus/NAME; fuzz/corpus/ itself is never written). What a target finds lands in
# FUZZ_BUILD/crashes/NAME/ beside a .command file holding the command that reproduces it and a
# .log file with the run's report. Prints executions and coverage per target; exits 1 when any
# target found something or could not run.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  names to run (default: all)
#   FUZZ_ARGS     more libFuzzer flags for every target
#   FUZZ_BUILD    build directory (default build-fuzz)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
all=()
for f in fuzz/*.cpp; do all+=("$(basename "$f" .cpp)"); done
read -r -a targets <<< "${FUZZ_TARGETS:-${all[*]}}"
read -r -a extra <<< "${FUZZ_ARGS:-}"

# Flags of one target beyond the common ones: its dictionary, and for the beacon requests
# beyond its 16 KiB connection buffer.
target_flags() {
  case "$1" in
    keystore_*) echo "-dict=fuzz/keystore.dict" ;;
    config_file | state_file) echo "-dict=fuzz/config.dict" ;;
    beacon_http) echo "-dict=fuzz/beacon_http.dict -max_len=32768" ;;
    *) [ -f "fuzz/$1.dict" ] && echo "-dict=fuzz/$1.dict" || echo "" ;;
  esac
}

bash fuzz/install-deps.sh
start=$SECONDS
mkdir -p "$build"
cmake -S . -B "$build" -C cmake/fuzz.cmake > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"
built=$((SECONDS - start))

# Scratch files of the targets that go through files: memory-backed when possible, so that the
# product's fsync per write does not set the pace.
scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root="$here/$build/tmp"
scratch=$(mktemp -d "$scratch_root/tarn-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
failed=0
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$crashes" "$scratch/$t"
  cp -n fuzz/corpus/"$t"/* "$corpus"/
  flags=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$crashes/")
  read -r -a own <<< "$(target_flags "$t")"
  flags+=("${own[@]}" "${extra[@]}")
  marker=$(mktemp "$scratch/start.XXXXXX")
  echo "== $t: ${seconds}s" >&2
  status=0
  TMPDIR="$scratch/$t" "$build/fuzz/fuzz_$t" "${flags[@]}" "$corpus" > "$log" 2>&1 || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  stats=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<< "$stats")
  ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<< "$stats")
  corp=$(sed -nE 's/.*corp: ([0-9]+)\/.*/\1/p' <<< "$stats")
  found=()
  while IFS= read -r -d '' artifact; do
    found+=("$artifact")
    cp "$log" "$artifact.log"
    printf 'cd %q && %q %q\n' "$here" "$build/fuzz/fuzz_$t" "$artifact" > "$artifact.command"
  done < <(find "$crashes" -maxdepth 1 -type f -newer "$marker" \
             \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
             ! -name '*.log' ! -name '*.command' -print0)
  result="clean"
  if ((${#found[@]})); then
    result="FOUND ${#found[@]}: ${found[*]}"
    failed=1
  elif [ "$status" -ne 0 ]; then
    # A failure before fuzzing began (start-up checks, the build's own sanitizer report).
    cp "$log" "$crashes/startup.log"
    printf 'cd %q && %q -runs=0 %q\n' "$here" "$build/fuzz/fuzz_$t" "fuzz/corpus/$t" > "$crashes/startup.command"
    result="FAILED (status $status, no input saved): $crashes/startup.log"
    failed=1
  fi
  summary+=("$(printf '%-17s %10s %6s %7s %6s  %s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result")")
done

echo
printf '%-17s %10s %6s %7s %6s  %s\n' target executions cov ft corpus result
printf '%s\n' "${summary[@]}"
echo "build ${built} s, fuzzing $((SECONDS - start - built)) s; logs: $build/logs/  corpora: $build/corpus/  findings: $build/crashes/"
exit "$failed"
