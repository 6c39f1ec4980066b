#!/bin/sh
# Installs or upgrades the TARN ledger add-on (SoftCenter module "tarnledger").
# SoftCenter's offline installer unpacks the package into /tmp/tarnledger and runs this script;
# its output is the install log the user sees. The package and the router are checked before
# anything is copied. The agent's state directory (its identity) is never touched: an upgrade
# keeps the same address.

module=tarnledger
KSROOT=${KSROOT:-/koolshare}
PATH=$KSROOT/bin:$PATH
# The router's own folders, when whoever started this script left them out of PATH (there they
# hold nothing but the router's tools).
type nvram > /dev/null 2>&1 || PATH=$PATH:/usr/sbin:/usr/bin:/sbin:/bin
STATE_DIR=${TARN_STATE_DIR:-/jffs/tarn_ledger}
src=$(cd "$(dirname "$0")" && pwd) || exit 1

# What the package must hold, and where each file goes.
payload="bin/tarn-ledger scripts/tarnledger_config.sh scripts/tarnledger_service.sh init.d/S99tarnledger.sh
webs/Module_tarnledger.asp res/icon-tarnledger.png res/tarnledger.js res/tarnledger_softcenter.js
res/tarnledger.css install.sh install_checks.sh uninstall.sh version .valid"

# The platform's habit: one timestamped line per step in the install log.
say() {
    printf '%s tarnledger: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*"
}

die() {
    say "安装失败 (install failed): $*" >&2
    exit 1
}

[ -f "$src/install_checks.sh" ] || die "install_checks.sh is missing: the package is incomplete"
. "$src/install_checks.sh"

check_platform() {
    check_machine
    [ -d "$KSROOT" ] && [ -f "$KSROOT/scripts/base.sh" ] || die "SoftCenter is not installed (no $KSROOT/scripts/base.sh)"
    type dbus > /dev/null 2>&1 || die "SoftCenter's dbus command is missing"
    # The plain Merlin add-on would run a second agent on the same identity.
    [ ! -f "${STATE_DIR%/*}/addons/tarnledger/tarnledger.sh" ] ||
        die "the plain Merlin add-on of this agent is installed: remove it first (sh /jffs/addons/tarnledger/uninstall.sh; the identity in /jffs/tarn_ledger stays)"
    check_agent "$src/bin/tarn-ledger"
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
    say "停止正在运行的助手 (stopping the running agent)"
    sh "$KSROOT/scripts/${module}_config.sh" stop > /dev/null 2>&1
fi

say "复制文件 (copying the files)"
put bin/tarn-ledger bin/tarn-ledger 0755
# The service before the script that sources it.
put scripts/tarnledger_service.sh scripts/tarnledger_service.sh 0644
put scripts/tarnledger_config.sh scripts/tarnledger_config.sh 0755
put init.d/S99tarnledger.sh init.d/S99tarnledger.sh 0755
put uninstall.sh scripts/uninstall_tarnledger.sh 0755
put webs/Module_tarnledger.asp webs/Module_tarnledger.asp 0644
put res/icon-tarnledger.png res/icon-tarnledger.png 0644
put res/tarnledger_softcenter.js res/tarnledger_softcenter.js 0644
put res/tarnledger.js res/tarnledger.js 0644
put res/tarnledger.css res/tarnledger.css 0644

# Shown by the app list; no quote, backquote or dollar sign in them (the store's installer
# evaluates "dbus export" unescaped).
dbus set "softcenter_module_${module}_install=1"
dbus set "softcenter_module_${module}_version=$version"
dbus set "softcenter_module_${module}_name=$module"
dbus set "softcenter_module_${module}_title=TARN 账本助手"
dbus set "softcenter_module_${module}_description=把路由器的身份和心跳签名登记到 TARN 账本"

say "安装完成 (installed) TARN 账本助手 $version"
if [ "$(dbus get ${module}_enable)" = 1 ]; then
    say "启动助手 (starting the agent)"
    sh "$KSROOT/scripts/${module}_config.sh" start
fi
exit 0
