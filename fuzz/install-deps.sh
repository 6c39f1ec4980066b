#!/usr/bin/env bash
# The Debian packages only the fuzz targets need: clang 16 with libFuzzer and the sanitizer
# runtimes (libclang-rt-16-dev), and libc++ 16, whose <expected> the code needs (clang does
# not offer std::expected with GCC 12's libstdc++). Kept apart from scripts/install-deps.sh so
# that `make test` never pulls in a second compiler. Safe to run again.
set -euo pipefail

packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev llvm-16)

source "$(dirname "$0")/../scripts/apt-lib.sh"
apt_install "${packages[@]}"
