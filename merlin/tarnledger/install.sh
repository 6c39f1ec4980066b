#!/bin/sh
# Installs or upgrades the TARN ledger add-on on plain Asuswrt-Merlin (no SoftCenter), over SSH:
#
#   tar xzf tarnledger-merlin.tar.gz -C /tmp && sh /tmp/tarnledger-merlin/install.sh
#
# Checks the package and the router before anything is copied, puts the add-on into
# /jffs/addons/tarnledger, adds one marked line to each of the hooks services-start, wan-event and
# service-event in /jffs/scripts (beside whatever other add-ons have there), mounts the page under
# Tools and starts the agent when it is enabled. The agent's state directory (/jffs/tarn_ledger,
# its identity) is never touched: an upgrade keeps the same address.
#
# MERLIN_ROOT puts every path under another root (the tests' model router); empty on a router.

R=${MERLIN_ROOT:-}
# The router's own folders, when whoever started this script left them out of PATH (there they
# hold nothing but the router's tools).
type nvram > /dev/null 2>&1 || PATH=$PATH:$R/usr/sbin:$R/usr/bin:$R/sbin:$R/bin
ADDON_DIR=$R/jffs/addons/tarnledger
SCRIPTS_DIR=$R/jffs/scripts
HELPER=$R/usr/sbin/helper.sh
src=$(cd "$(dirname "$0")" && pwd) || exit 1

# What the package must hold (besides manifest.md5), each with its mode once installed.
payload="tarn-ledger:755 tarnledger_service.sh:644 tarnledger.sh:755 install.sh:755 install_checks.sh:644
uninstall.sh:755 tarnledger.asp:644 tarnledger.js:644 tarnledger_merlin.js:644 tarnledger.css:644 version:644"
HOOKS="services-start wan-event service-event"
# Our line in a hook: it runs our script and ends with the mark.
HOOK_MARK='/jffs/addons/tarnledger/tarnledger\.sh .* # tarnledger$'

say() { printf 'tarnledger: %s\n' "$*"; }

die() {
    say "not installed: $*" >&2
    exit 1
}

[ -f "$src/install_checks.sh" ] || die "install_checks.sh is missing: the package is incomplete"
. "$src/install_checks.sh"

check_router() {
    local free need
    check_machine
    case " $(nvram get rc_support) " in
        *" am_addons "*) ;;
        *) die "this firmware has no add-on interface (am_addons is not in nvram rc_support): it needs Asuswrt-Merlin 384.15 or later" ;;
    esac
    [ -f "$HELPER" ] || die "this firmware has no $HELPER: it needs Asuswrt-Merlin 384.15 or later"
    if [ "$(nvram get jffs2_scripts)" != 1 ]; then
        die "JFFS custom scripts are off, so the add-on would never start. Turn on Administration > System > \"Enable JFFS custom scripts and configs\" and apply (or over SSH: nvram set jffs2_scripts=1; nvram commit), then run this installer again"
    fi
    [ ! -e "$R/koolshare/scripts/tarnledger_config.sh" ] ||
        die "the SoftCenter add-on of this agent is installed: uninstall it in SoftCenter first (the identity in /jffs/tarn_ledger stays)"
    [ -d "$R/jffs" ] || die "/jffs is not mounted"
    need=$(du -sk "$src" | cut -f1)
    [ ! -d "$ADDON_DIR" ] || need=$((need - $(du -sk "$ADDON_DIR" | cut -f1)))
    free=$(df -k "$R/jffs" | tail -n 1 | awk '{ print $(NF - 2) }')
    if is_number "$free" && [ "$free" -lt $((need + 256)) ]; then
        die "not enough free space on /jffs (${free} KiB free, ${need} KiB needed)"
    fi
    check_agent "$src/tarn-ledger"
    # A place for the page: one of the twenty user pages, or the one our page already has.
    . "$HELPER"
    am_get_webui_page "$src/tarnledger.asp"
    if [ "$am_webui_page" = none ] && ! grep -q -F 'id="tarnledger_page"' "$R"/www/user/user*.asp 2>/dev/null; then
        die "all 20 add-on pages of the web interface are taken by other add-ons"
    fi
}

# Copies beside the target, then renames over it: a running binary is never written into.
put() {
    local target
    target=$ADDON_DIR/$1
    cp -f "$src/$1" "$target.new" && chmod "$2" "$target.new" && mv -f "$target.new" "$target" ||
        die "cannot write $target"
}

# The hook's file is followed when it is a link: our line goes where the firmware reads it.
hook_file() {
    if [ -L "$SCRIPTS_DIR/$1" ]; then readlink -f "$SCRIPTS_DIR/$1"; else printf '%s\n' "$SCRIPTS_DIR/$1"; fi
}

hook_line() {
    case $1 in
        services-start) printf 'sh %s/tarnledger.sh services-start # tarnledger\n' "$ADDON_DIR" ;;
        *) printf 'sh %s/tarnledger.sh %s "$1" "$2" # tarnledger\n' "$ADDON_DIR" "$1" ;;
    esac
}

# One marked line in the hook, after whatever is there: a line of ours from an older version is
# replaced, every other line stays as it is. A hook that did not exist is made with #!/bin/sh and
# noted, so that the uninstall removes it again.
add_hook() {
    local file size last
    file=$(hook_file "$1") || return 1
    if [ ! -s "$file" ]; then
        [ -e "$file" ] || echo "$1" >> "$ADDON_DIR/hooks-created"
        printf '#!/bin/sh\n%s\n' "$(hook_line "$1")" > "$file" || return 1
    else
        sed -i "\\|$HOOK_MARK|d" "$file" || return 1
        case $(head -n 1 "$file") in '#!'*) ;; *) sed -i '1i #!/bin/sh' "$file" || return 1 ;; esac
        size=$(wc -c < "$file")
        last=$(dd if="$file" bs=1 skip=$((size - 1)) count=1 2>/dev/null)
        [ -z "$last" ] || echo >> "$file"
        hook_line "$1" >> "$file" || return 1
    fi
    if [ ! -x "$file" ]; then
        chmod 755 "$file" || return 1
        say "made /jffs/scripts/$1 executable, or the firmware would not run it"
    fi
}

say "checking the package"
verify_manifest
say "checking the router"
check_router

version=
read -r version < "$src/version"
case $version in '' | *[!0-9.]*) die "the version file is malformed" ;; esac

# An agent still running from the previous version is stopped first.
if [ -f "$ADDON_DIR/tarnledger.sh" ]; then
    say "stopping the running agent"
    sh "$ADDON_DIR/tarnledger.sh" stop > /dev/null 2>&1
fi

say "copying the files to /jffs/addons/tarnledger"
mkdir -p "$ADDON_DIR" && chmod 755 "$ADDON_DIR" || die "cannot create $ADDON_DIR"
for entry in $payload; do
    put "${entry%:*}" "${entry#*:}"
done

say "adding the add-on's line to /jffs/scripts/services-start, wan-event and service-event"
mkdir -p "$SCRIPTS_DIR" || die "cannot create $SCRIPTS_DIR"
for hook in $HOOKS; do
    add_hook "$hook" || die "cannot add the add-on's line to /jffs/scripts/$hook"
done

if sh "$ADDON_DIR/tarnledger.sh" mount; then
    say "the page is in the router's web interface under Tools > TARN Ledger"
else
    say "the page could not be mounted (see the system log); the agent works without it"
fi

say "installed TARN ledger agent $version"
sh "$ADDON_DIR/tarnledger.sh" start
exit 0
