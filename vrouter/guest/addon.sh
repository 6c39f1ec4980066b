# The add-on as the router runs it: PACKAGE installed by SoftCenter's offline installer (the
# model of softcenter/tests/platform, under the guest's BusyBox ash), listed by the app list,
# started by the WAN-start hook (twice in a row, twice at once: one agent), its heartbeat accepted
# over HTTPS through the proxy set in dbus, upgraded (the key stays byte for byte), switched off
# and uninstalled (everything goes but the state directory). With ROUTER_APPLETS=1 only the
# applets of a Merlin HND router's BusyBox (APPLETS, a file) are left in /bin, /sbin, /usr/bin and
# /usr/sbin before the add-on runs; this script itself calls other tools as `busybox NAME`.
PLATFORM=$SRC/softcenter/tests/platform
STUBS=$SRC/softcenter/tests/stubs
module=tarnledger
KS=/koolshare
bb=/bin/busybox

# SoftCenter: /koolshare on the jffs partition, its scripts/base.sh; dbus (koolshare's key-value
# store) and nvram (the router's) as the platform model's stand-ins.
$bb mkdir -p /jffs/.koolshare/bin /jffs/.koolshare/scripts /jffs/.koolshare/webs /jffs/.koolshare/res \
    /jffs/.koolshare/init.d /tmp/upload
$bb ln -s /jffs/.koolshare $KS
$bb cp "$STUBS/base.sh" $KS/scripts/base.sh
$bb cp "$STUBS/bin/dbus" /usr/bin/dbus && $bb cp "$STUBS/bin/nvram" /usr/sbin/nvram && $bb chmod 755 /usr/bin/dbus /usr/sbin/nvram
# SoftCenter's start-stop-daemon (the offline installer runs install.sh through it, the service
# its supervisor): BusyBox's own, which it is made from. The router's system log: syslogd, whose
# file the part shows at its end.
printf '#!/bin/sh\nexec %s start-stop-daemon "$@"\n' $bb > $KS/bin/start-stop-daemon && $bb chmod 755 $KS/bin/start-stop-daemon
$bb syslogd -O /tmp/syslog.log
export DBUS_STORE=/jffs/.dbus HTTP_RESPONSE_FILE=/tmp/web-response
proxy=$HTTPS_PROXY
unset HTTPS_PROXY   # the add-on takes the proxy from dbus

router_applets "$APPLETS"
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

agents() { $bb pidof tarn-ledger; }
same_identity() { for f in key.json key.pass address.txt; do $bb cmp -s "$STATE/$f" "/tmp/ref.$f" || return 1; done; }

$bb cp "$PACKAGE" /tmp/$module.tar.gz
sh "$PLATFORM/offline_install.sh" /tmp/$module.tar.gz
$bb grep -q "offline install of $module succeeded" /tmp/upload/soft_log.txt || fail "install: $($bb cat /tmp/upload/soft_log.txt)"
[ -x $KS/scripts/uninstall_$module.sh ] || fail "no uninstall_$module.sh"
sh "$PLATFORM/app_list.sh" | $bb grep -q "^$module	version=1.0.0	" || fail "app list: $(sh "$PLATFORM/app_list.sh")"
say "ADDON installed by the offline installer, shown in the app list"

dbus set ${module}_enable=1
dbus set ${module}_proxy=$proxy
sh "$PLATFORM/wan_start.sh"
wait_lines /tmp/upload/${module}_log.txt ' heartbeat http=' 1 120 || fail "no heartbeat: $($bb tail -5 /tmp/upload/${module}_log.txt)"
$bb grep -q ' heartbeat http=200 ' /tmp/upload/${module}_log.txt || fail "heartbeat: $($bb grep heartbeat /tmp/upload/${module}_log.txt)"
first=$(agents)
sh "$PLATFORM/wan_start.sh"
sh "$PLATFORM/wan_start.sh" & sh "$PLATFORM/wan_start.sh" & wait
$bb sleep 1
[ "$(agents)" = "$first" ] || fail "agents after four WAN starts: $(agents) (first $first)"
say "ADDON WAN start x4: one agent ($first), heartbeat accepted over HTTPS through the proxy"
for f in key.json key.pass address.txt; do $bb cp "$STATE/$f" "/tmp/ref.$f"; done

$bb cp "$PACKAGE" /tmp/$module.tar.gz
sh "$PLATFORM/offline_install.sh" /tmp/$module.tar.gz
[ "$($bb grep -c "offline install of $module succeeded" /tmp/upload/soft_log.txt)" = 2 ] || fail "upgrade: $($bb tail -5 /tmp/upload/soft_log.txt)"
same_identity || fail "the upgrade changed the key files"
[ -d /proc/$first ] && fail "the old agent still runs after the upgrade"
n=0; while [ -z "$(agents)" ] && [ $n -lt 100 ]; do $bb sleep 0.1; n=$((n + 1)); done
[ -n "$(agents)" ] || fail "no agent after the upgrade"
say "ADDON upgraded: key files byte for byte, the agent restarted ($(agents))"

sh "$PLATFORM/app_uninstall.sh" $module && fail "uninstall went ahead while enabled"
dbus set ${module}_enable=0
sh $KS/scripts/${module}_config.sh 4711 restart > /dev/null
[ -z "$(agents)" ] || fail "still running after switching off: $(agents)"
sh "$PLATFORM/app_uninstall.sh" $module | $bb grep -q "uninstalled $module" || fail "uninstall"
left=$(cd $KS && $bb find . -type f | $bb sort | $bb tr '\n' ' ')
[ "$left" = "./bin/start-stop-daemon ./scripts/base.sh " ] || fail "left after the uninstall: $left"
dbus list $module | $bb grep -q . && fail "dbus keys left: $(dbus list $module)"
dbus list softcenter_module_$module | $bb grep -q . && fail "dbus keys left: $(dbus list softcenter_module_$module)"
same_identity || fail "the uninstall changed the key files"
say "ADDON switched off, uninstalled: only the state directory is left"
say "ADDON the system log: $($bb grep -c tarnledger /tmp/syslog.log) lines of the add-on's"
$bb grep tarnledger /tmp/syslog.log
