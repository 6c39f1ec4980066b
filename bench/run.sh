#!/usr/bin/env bash
# `make bench`: the benchmark-only packages, a release build in its own directory (no tests),
# the bare-scrypt reference linked with the same libcrypto, then bench.py prints the table.
#
#   BENCH_BUILD  default build-release      ROUTER_BIN  default build-router/tarn-ledger
#   JOBS         parallel compile jobs
# When the router build exists, its figures come from the virtual router (vrouter/run.sh, part
# bench: ROUTER_CACHE as for the router build) and join the table.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
cd "$SRC_DIR"
BUILD=$(realpath -m "${BENCH_BUILD:-build-release}")
DEPS=$BUILD/deps
JOBS=${JOBS:-2}

bash bench/install-deps.sh
JOBS=$JOBS bash bench/deps.sh "$DEPS"

# Configured against the static curl and libmicrohttpd of $DEPS; a cache from another
# configuration would keep Debian's shared ones.
grep -qs "pkgcfg_lib_CURL_curl:FILEPATH=$DEPS/prefix/lib/libcurl.a" "$BUILD/CMakeCache.txt" \
  || rm -f "$BUILD/CMakeCache.txt"
PKG_CONFIG_PATH=$DEPS/prefix/lib/pkgconfig cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$DEPS/prefix" -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_TOOLS=ON > /dev/null
cmake --build "$BUILD" --target tarn-ledger tarn-devledger -j"$JOBS"
# shellcheck disable=SC2046
cc -O2 -Wall -Wextra -o "$BUILD/scrypt_bare" bench/scrypt_bare.c $(pkg-config --cflags --libs libcrypto)
cc -O2 -Wall -Wextra -o "$BUILD/replace_bare" bench/replace_bare.c

ROUTER_BIN=${ROUTER_BIN:-build-router/tarn-ledger}
FIGURES=()
if [ -x "$ROUTER_BIN" ]; then
  RBUILD=$(dirname "$(realpath "$ROUTER_BIN")")
  ROUTER_BUILD=$RBUILD VROUTER_PARTS=bench VROUTER_DEVLEDGER=$BUILD/tools/tarn-devledger bash vrouter/run.sh >&2
  FIGURES=(--router-figures "$RBUILD/vrouter/bench")
fi
exec python3 bench/bench.py --build "$BUILD" --router-bin "$ROUTER_BIN" "${FIGURES[@]}"
