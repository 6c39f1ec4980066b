#!/bin/sh
# Installs or upgrades the TARN ledger add-on (SoftCenter module "tarnledger").
# SoftCenter's offline installer unpacks the package into /tmp/tarnledger and runs this script;
# its output is the install log the user sees. The package and the router are checked before
# anything is copied. The agent's state directory (its identity) is never touched: an upgrade
# keeps the same address.

module=tarnledger
KSROOT=${KSROOT:-/koolshare}
PATH=$KSROOT/bin:$PATH
src=$(cd "$(dirname "$0")" && pwd) || exit 1

# What the package must hold, and where each file goes.
payload="bin/tarn-ledger scripts/tarnledger_config.sh init.d/S99tarnledger.sh
webs/Module_tarnledger.asp res/icon-tarnledger.png res/tarnledger.js res/tarnledger.css
install.sh uninstall.sh version .valid"

# The platform's habit: one timestamped line per step in the install log.
say() {
    printf '%s tarnledger: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*"
}

die() {
    say "安装失败 (install failed): $*" >&2
    exit 1
}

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
        case $listed in *" $f "*) ;; *) die "$f is not in manifest.md5" ;; esac
    done
}

check_platform() {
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
    [ -d "$KSROOT" ] && [ -f "$KSROOT/scripts/base.sh" ] || die "SoftCenter is not installed (no $KSROOT/scripts/base.sh)"
    type dbus > /dev/null 2>&1 || die "SoftCenter's dbus command is missing"
    $TARN_AGENT_WRAPPER "$src/bin/tarn-ledger" version > /dev/null 2>&1 || die "the agent binary does not run on this router"
}

# Copies beside the target, then renames over it: a running binary is never written into.
put() {
    local target=$KSROOT/$2
    mkdir -p "${target%/*}" || die "cannot create ${target%/*}"
    cp -f "$src/$1" "$target.new" && chmod "$3" "$target.new" && mv -f "$target.new" "$target" ||
        die "cannot install $target"
}

say "检查安装包 (checking the package)"
verify_manifest
check_platform

version=
read -r version < "$src/version"
case $version in '' | *[!0-9.]*) die "the version file is malformed" ;; esac

# An agent still running from the previous version is stopped first.
if [ -f "$KSROOT/scripts/${module}_config.sh" ]; then
    say "停止正在运行的代理 (stopping the running agent)"
    sh "$KSROOT/scripts/${module}_config.sh" stop > /dev/null 2>&1
fi

say "复制文件 (copying the files)"
put bin/tarn-ledger bin/tarn-ledger 0755
put scripts/tarnledger_config.sh scripts/tarnledger_config.sh 0755
put init.d/S99tarnledger.sh init.d/S99tarnledger.sh 0755
put uninstall.sh scripts/uninstall_tarnledger.sh 0755
put webs/Module_tarnledger.asp webs/Module_tarnledger.asp 0644
put res/icon-tarnledger.png res/icon-tarnledger.png 0644
put res/tarnledger.js res/tarnledger.js 0644
put res/tarnledger.css res/tarnledger.css 0644

# Shown by the app list; no quote, backquote or dollar sign in them (the store's installer
# evaluates "dbus export" unescaped).
dbus set "softcenter_module_${module}_install=1"
dbus set "softcenter_module_${module}_version=$version"
dbus set "softcenter_module_${module}_name=$module"
dbus set "softcenter_module_${module}_title=TARN 账本代理"
dbus set "softcenter_module_${module}_description=把路由器的身份和心跳签名登记到 TARN 代理账本"

say "安装完成 (installed) TARN 账本代理 $version"
if [ "$(dbus get ${module}_enable)" = 1 ]; then
    say "启动代理 (starting the agent)"
    sh "$KSROOT/scripts/${module}_config.sh" start
fi
exit 0
