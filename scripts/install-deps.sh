#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are left alone and apt is only asked when one is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config git ca-certificates
  libsecp256k1-dev libssl-dev libcurl4-openssl-dev libmicrohttpd-dev
  nlohmann-json3-dev libgtest-dev googletest zlib1g-dev
  python3 openssl tinyproxy-bin busybox procps strace
  chromium fonts-noto-cjk
)

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/apt-lib.sh"
apt_install "${packages[@]}"

# A mainstream wallet library (ethers, pinned by the lock file) for the cross-checks in the tests.
if [ ! -d "$here/tests/wallet/node_modules/ethers" ]; then
  command -v npm >/dev/null || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm; }
  (cd "$here/tests/wallet" && npm ci --no-audit --no-fund --loglevel=error)
fi

# playwright-core (pinned by the lock file) drives Debian's chromium in both add-ons' page tests;
# kept out of the add-ons' own folders, whose scripts are checked against the router's shell.
if [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
  command -v npm >/dev/null || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm; }
  (cd "$here/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
