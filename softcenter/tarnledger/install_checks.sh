# The checks both installers of the TARN ledger add-on make before they touch the router: the
# SoftCenter package's install.sh and the plain Merlin package's source this file from the
# unpacked package. The installer sets src (the unpacked package's folder) and payload (the
# files the package must hold: words PATH or PATH:MODE) and defines die MESSAGE, which ends it.

is_number() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    return 0
}

# Every payload file must be listed in manifest.md5 and match its MD5 sum (md5sum is the one
# checksum tool the router's BusyBox has). The manifest guards against a damaged or incomplete
# download; it is not a signature.
verify_manifest() {
    local line sum path actual listed=" " f
    [ -f "$src/manifest.md5" ] || die "manifest.md5 is missing: the package is incomplete"
    while IFS= read -r line || [ -n "$line" ]; do
        [ -n "$line" ] || continue
        sum=${line%%  *}
        path=${line#*  }
        case $sum in *[!0-9a-f]*) die "manifest.md5 is malformed" ;; esac
        [ "${#sum}" -eq 32 ] || die "manifest.md5 is malformed"
        case $path in /* | *..* | -* | '') die "manifest.md5 names a bad path: $path" ;; esac
        [ -f "$src/$path" ] || die "$path is missing: the package is incomplete"
        actual=$(md5sum "$src/$path") || die "cannot read $path"
        [ "${actual%% *}" = "$sum" ] || die "$path does not match manifest.md5: the package is damaged"
        listed="$listed$path "
    done < "$src/manifest.md5"
    for f in $payload; do
        case $listed in *" ${f%%:*} "*) ;; *) die "${f%%:*} is not in manifest.md5" ;; esac
    done
}

# The router's machine and kernel.
check_machine() {
    local arch kernel major minor
    arch=$(uname -m)
    # HND routers run a 64-bit kernel under a 32-bit ARMv7 user space.
    case $arch in
        armv7* | armv8l | aarch64) ;;
        *) die "this add-on needs an ARMv7 router (this machine is $arch)" ;;
    esac
    kernel=$(uname -r)
    major=${kernel%%.*}
    minor=0
    case $kernel in *.*) minor=${kernel#*.} ;; esac
    minor=${minor%%[!0-9]*}
    major=${major%%[!0-9]*}
    is_number "$major" && is_number "$minor" || die "cannot read the kernel version ($kernel)"
    if [ "$major" -lt 4 ] || { [ "$major" -eq 4 ] && [ "$minor" -lt 1 ]; }; then
        die "this add-on needs Linux 4.1 or later (this router runs $kernel)"
    fi
}

# The packaged agent ($1) runs on this router.
check_agent() {
    $TARN_AGENT_WRAPPER "$1" version > /dev/null 2>&1 || die "the agent binary does not run on this router"
}
