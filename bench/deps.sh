#!/usr/bin/env bash
# bench/deps.sh DIR: static libcurl and libmicrohttpd for the benchmark build, from Debian's
# source packages and configured the way the router build configures them (HTTP and HTTPS over
# OpenSSL with zlib; a plain-HTTP server). The benchmark measures the agent with the libraries
# it ships with: Debian's shared libcurl and libmicrohttpd pull in about thirty more shared
# objects (GnuTLS, Kerberos, LDAP, SSH, RTMP, ...) that the agent never uses and whose loading
# alone costs more per process start than the whole budget for it.
#
# DIR/prefix receives the archives and their pkg-config files; the rest of the system libraries
# (libc, libstdc++, libcrypto, libssl, libz, libsecp256k1) stay Debian's shared ones. Done once:
# a stamp keyed on this script skips the work until the recipe changes.
set -euo pipefail

DEPS=$(realpath -m "${1:?usage: deps.sh DIR}")
JOBS=${JOBS:-2}
KEY=$(sha256sum < "$0" | cut -c1-16)
if [ "$(cat "$DEPS/stamp" 2>/dev/null)" = "$KEY" ]; then exit 0; fi

PREFIX=$DEPS/prefix
rm -rf "$DEPS"
mkdir -p "$DEPS"/{sources,work,logs} "$PREFIX/lib/pkgconfig"

source "$(dirname "$0")/../scripts/apt-lib.sh"
apt_enable_sources tarn-bench-src

# run NAME COMMAND...: the output goes to logs/NAME.log, shown in part when the step fails.
run() {
  local name=$1; shift
  echo "[bench] $name ..." >&2
  if ! "$@" >> "$DEPS/logs/$name.log" 2>&1; then
    echo "[bench] $name FAILED, last lines of $DEPS/logs/$name.log:" >&2
    tail -25 "$DEPS/logs/$name.log" >&2
    exit 1
  fi
}

# "/bookworm": the main archive's version, which every mirror carries.
(cd "$DEPS/sources" && run sources apt-get source -qq curl/bookworm libmicrohttpd/bookworm)
tree() { find "$DEPS/sources" -maxdepth 1 -type d -name "$1-*" | head -1; }

STATIC=(--prefix="$PREFIX" --disable-shared --enable-static --disable-dependency-tracking
        "CFLAGS=-O2 -ffunction-sections -fdata-sections")

build_curl() {
  cp -a "$(tree curl)" "$DEPS/work/curl" && cd "$DEPS/work/curl"
  ./configure "${STATIC[@]}" --with-openssl --with-zlib \
    --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
    --disable-openssl-auto-load-config --enable-threaded-resolver --enable-http --enable-proxy \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-crypto-auth --disable-kerberos-auth --disable-negotiate-auth --disable-aws \
    --disable-tls-srp --disable-cookies --disable-doh --disable-netrc --disable-mime \
    --disable-alt-svc --disable-hsts --disable-headers-api --disable-unix-sockets \
    --disable-websockets --disable-get-easy-options \
    --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
    --without-librtmp --without-libssh2 --without-libssh --without-libgsasl
  make -j"$JOBS" -C lib && make -C lib install && make -C include install && make install-pkgconfigDATA
}

build_microhttpd() {
  cp -a "$(tree libmicrohttpd)" "$DEPS/work/libmicrohttpd" && cd "$DEPS/work/libmicrohttpd"
  ./configure "${STATIC[@]}" --without-gnutls --disable-https --disable-curl --disable-doc \
    --disable-examples --disable-tools --disable-dauth --disable-bauth --disable-postprocessor \
    --disable-httpupgrade
  make -j"$JOBS" -C src/microhttpd && make -C src/microhttpd install && make -C src/include install
  # A static archive needs its private libraries on the link line too.
  sed 's/^Libs: \(.*\)$/Libs: \1 -lpthread/' libmicrohttpd.pc > "$PREFIX/lib/pkgconfig/libmicrohttpd.pc"
}

run curl build_curl
run microhttpd build_microhttpd
echo "$KEY" > "$DEPS/stamp"
