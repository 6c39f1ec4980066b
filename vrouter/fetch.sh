#!/usr/bin/env bash
# The virtual router's parts, from Debian 12 packages only, into VROUTER_CACHE (default
# /var/cache/tarn-ledger-vrouter):
#   host   qemu-system-arm, installed with apt-get (and e2fsprogs for the /jffs disk)
#   guest  the armhf kernel that linux-image-armmp:armhf points to today, with its modules, and
#          busybox:armhf with the C library it links (libc6:armhf): downloaded with apt-get
#          download and unpacked, never installed. Not busybox-static: its shell runs every
#          applet whatever PATH says, so a router's smaller set of applets could not be had.
# Packages are resolved by name each run, so a kernel update on the mirror brings the new
# kernel instead of breaking the download; an unchanged pair is not unpacked again.
# Prints the versions in use. Needs root the first time (dpkg --add-architecture, apt-get).
set -euo pipefail
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$SRC_DIR/scripts/apt-lib.sh"
CACHE=$(realpath -m "${VROUTER_CACHE:-/var/cache/tarn-ledger-vrouter}")
mkdir -p "$CACHE/debs"

apt_install qemu-system-arm e2fsprogs openssl python3 file > "$CACHE/apt.log" 2>&1 || { cat "$CACHE/apt.log" >&2; exit 1; }
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf && apt-get update -qq
fi

candidate() { apt-cache policy "$1:armhf" 2> /dev/null | sed -n 's/^  Candidate: //p' | grep -v '(none)'; }
# resolve: the versioned kernel package behind the metapackage, and the versions to fetch.
resolve() {
    KPKG=$(apt-cache depends linux-image-armmp:armhf 2> /dev/null |
        sed -n 's/.*Depends: \(linux-image-[0-9][^:]*-armmp\).*/\1/p' | head -1)
    KVER=$(candidate "$KPKG") && BVER=$(candidate busybox) && LVER=$(candidate libc6)
}
# download PKG VERSION: the .deb in debs/ unless it is there already; prints its path.
download() {
    local f
    f=$(ls "$CACHE/debs/$1_${2//:/%3a}_armhf.deb" 2> /dev/null) ||
        { (cd "$CACHE/debs" && apt-get download -qq -o APT::Sandbox::User=root "$1:armhf=$2" > /dev/null) &&
          f=$(ls "$CACHE/debs/$1_${2//:/%3a}_armhf.deb"); } || return 1
    echo "$f"
}
fetch() {
    resolve && KDEB=$(download "$KPKG" "$KVER") && BDEB=$(download busybox "$BVER") && LDEB=$(download libc6 "$LVER")
}
# Old package lists may name a version the mirror has dropped: refresh them once and retry.
fetch || { apt-get update -qq && fetch; } || { echo "vrouter: cannot fetch the armhf kernel and BusyBox" >&2; exit 1; }

if [ "$(cat "$CACHE/unpacked" 2> /dev/null)" != "$KDEB $BDEB $LDEB" ]; then
    rm -rf "$CACHE/kernel" "$CACHE/userland"
    dpkg-deb -x "$KDEB" "$CACHE/kernel"
    dpkg-deb -x "$BDEB" "$CACHE/userland"
    dpkg-deb -x "$LDEB" "$CACHE/userland"
    echo "$KDEB $BDEB $LDEB" > "$CACHE/unpacked"
    # Only the packages in use are kept.
    find "$CACHE/debs" -name '*.deb' ! -path "$KDEB" ! -path "$BDEB" ! -path "$LDEB" -delete
fi
echo "kernel  $KPKG $KVER"
echo "busybox busybox $BVER, libc6 $LVER"
echo "qemu    $(qemu-system-arm --version | head -1)"
