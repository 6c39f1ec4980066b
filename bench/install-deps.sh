#!/usr/bin/env bash
# The Debian packages only the benchmarks need: wrk drives the beacon and its nginx reference,
# GNU time reads peak memory, dpkg-dev unpacks the library sources of bench/deps.sh. Kept apart
# from scripts/install-deps.sh so that `make test` never pulls in a web server.
set -euo pipefail

packages=(wrk nginx-light time binutils file python3 procps dpkg-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
