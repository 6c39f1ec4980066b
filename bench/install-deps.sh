#!/usr/bin/env bash
# The Debian packages only the benchmarks need: wrk drives the beacon and its nginx reference,
# GNU time reads peak memory, dpkg-dev unpacks the library sources of bench/deps.sh. Kept apart
# from scripts/install-deps.sh so that `make test` never pulls in a web server.
set -euo pipefail

packages=(wrk nginx-light time binutils file python3 procps dpkg-dev)

source "$(dirname "$0")/../scripts/apt-lib.sh"
apt_install "${packages[@]}"
