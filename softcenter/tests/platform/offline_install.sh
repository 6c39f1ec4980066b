#!/bin/sh
# A model of SoftCenter's offline installer, small and written from the platform's contract
# (softcenter-platform.md); each step names the line it follows. Not the platform's code.
#
#   offline_install.sh FILE     FILE: the uploaded package, already in /tmp ($TARN_TMP)
#
# Like the platform it always exits 0; what happened is in /tmp/upload/soft_log.txt. The
# router's free jffs space is MODEL_JFFS_FREE_KB (default 64 MB), its skin MODEL_SKIN.
TMP=${TARN_TMP:-/tmp}
KSROOT=${KSROOT:-/koolshare}
LOG=$TMP/upload/soft_log.txt
mkdir -p "$TMP/upload"

log() { printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$LOG"; }
refuse() { log "offline install refused: $*"; cleanup; exit 0; }
cleanup() { [ -z "$module" ] || rm -rf "${TMP:?}/$module"; rm -f "$file"; }

file=$1
module=
name=${file##*/}
log "offline install of $name"

# "The package file is M.tar.gz (no blank and none of % @ # ￥ $ & * ! in the file name)."
case $name in
    *' '* | *%* | *@* | *'#'* | *￥* | *'$'* | *'&'* | *'*'* | *!*) refuse "bad characters in the file name" ;;
esac

# "The offline installer takes the file name up to the first _, then up to the first -, as its
# guess of M" (after the .tar.gz of the package name).
guess=${name%.tar.gz}
guess=${guess%%_*}
guess=${guess%%-*}

tar -xzf "$file" -C "$TMP" 2>/dev/null || refuse "cannot unpack $name"

# "if /tmp/<guess>/install.sh is not there it falls back to the only install.sh under /tmp,
# and refuses when there are two."
if [ -f "$TMP/$guess/install.sh" ]; then
    module=$guess
else
    found=$(ls "$TMP"/*/install.sh 2>/dev/null)
    [ -n "$found" ] || refuse "no install.sh in the package"
    [ "$(printf '%s\n' "$found" | wc -l)" -eq 1 ] || refuse "more than one install.sh under /tmp"
    module=${found%/install.sh}
    module=${module##*/}
fi
dir=$TMP/$module

# ".valid: a text file containing hnd. Without it: not an ASUS hnd offline package, refused."
grep -q hnd "$dir/.valid" 2>/dev/null || refuse "not an ASUS hnd offline package"
# "install.sh, webs/Module_M.asp, scripts/: required (checked)."
[ -f "$dir/install.sh" ] || refuse "no install.sh"
[ -f "$dir/webs/Module_$module.asp" ] || refuse "no webs/Module_$module.asp"
[ -d "$dir/scripts" ] || refuse "no scripts/"
# "Must not contain the words detect_package or ks_tar_install."
grep -q -e detect_package -e ks_tar_install "$dir/install.sh" && refuse "install.sh has been tampered with"

# "A first install refuses when less than 2 MB is free, or when the unpacked size would leave
# less than 2 MB."
if [ "$(dbus get "softcenter_module_${module}_install")" != 1 ]; then
    free=${MODEL_JFFS_FREE_KB:-65536}
    size=$(du -sk "$dir" | cut -f1)
    [ "$free" -ge 2048 ] && [ $((free - size)) -ge 2048 ] || refuse "not enough jffs space"
fi

# "run by the platform as start-stop-daemon -S -q -x /tmp/M/install.sh; non-zero exit = failed
# install." Executed as a file, so it must be executable and say which shell runs it (the
# router's /bin/sh is BusyBox ash); start-stop-daemon is SoftCenter's, in /koolshare/bin.
[ -x "$dir/install.sh" ] || refuse "install.sh is not executable"
[ "$(head -n 1 "$dir/install.sh")" = "#!/bin/sh" ] || refuse "install.sh does not start with #!/bin/sh"
if ! (cd "$dir" && "$KSROOT/bin/start-stop-daemon" -S -q -x "$dir/install.sh") >> "$LOG" 2>&1; then
    log "offline install of $module failed"
    cleanup
    exit 0
fi

# "the installer may rewrite the page's colours for the router's skin (ROG/TUF/TS) with sed,
# unless the page has one line containing body, app, onload and skin".
page=$KSROOT/webs/Module_$module.asp
if [ -n "$MODEL_SKIN" ] && [ -f "$page" ] &&
    ! grep body "$page" | grep app | grep onload | grep -q skin; then
    sed -i 's/#4[dD]595[dD]/#000000/g; $a <!-- colours rewritten for '"$MODEL_SKIN"' -->' "$page"
    log "page colours rewritten for $MODEL_SKIN"
fi

log "offline install of $module succeeded"
cleanup
exit 0
