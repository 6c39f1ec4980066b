# The plain Merlin package (MERLIN_PACKAGE) as a router without SoftCenter runs it, through the
# firmware's model (firmware.sh), over two boots of the same /jffs disk (run.sh boots twice):
#   boot 1  another add-on is there (its hook lines, settings, page and tab); rc's boot hooks; the
#           package installed over SSH by its own install.sh; the proxy set over SSH with
#           helper.sh, as the page tells the admin; the agent enabled on the page (a save through
#           start_apply.htm, then rc's service-event): one agent, its heartbeat accepted over
#           HTTPS through the proxy
#   boot 2  RAM empty, no process: rc runs services-start once and the WAN hooks in the
#           background, overlapping: one agent, the page and its tab once; the page's actions
#           through service-event (a cycle now, a save that restarts the agent, another
#           service's event that passes by); an upgrade by the same installer (the key files
#           byte for byte); switched off on the page and uninstalled: nothing of the add-on left
#           but the state directory, the other add-on's lines, settings, page and tab as they were
# Outcomes are read from the agent's own files (status.env, config.json, the key files) and the
# processes, and from what the contract names (hooks, custom_settings.txt, user pages, the menu).
# With ROUTER_APPLETS=1 only the router's applets (APPLETS) are left before anything runs.
. "$SRC/vrouter/guest/firmware.sh"
bb=/bin/busybox
ADDON=/jffs/addons/tarnledger
STATE=/jffs/tarn_ledger
MENU=/www/require/modules/menuTree.js
REF=/jffs/.vr                  # the part's own records, kept from one boot to the next
HOOKS="services-start wan-event service-event"
OTHER_SETTINGS='otheraddon_enable 1
otheraddon_server 10.0.0.5:53
otheraddon_url https://dns.example/dns-query'
proxy=$HTTPS_PROXY
unset HTTPS_PROXY   # the add-on takes the proxy from its settings

$bb mkdir -p $REF
boot=$(($($bb cat $REF/boot 2> /dev/null || echo 0) + 1))
echo $boot > $REF/boot && $bb sync
fw_boot || fail "the firmware's /www"
$bb syslogd -O /tmp/syslog.log
router_applets "$APPLETS"
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

fail_rc() { $bb tail -20 "$FW_MODEL/rc.log" "$FW_MODEL/hooks.out" 2> /dev/null; $bb tail -20 /tmp/syslog.log; fail "$@"; }
# The processes whose command line holds one of the words given (this script's own aside).
processes() {
    local d cmd
    for d in /proc/[0-9]*; do
        [ "${d#/proc/}" != $$ ] || continue
        cmd=$($bb tr '\0' ' ' 2> /dev/null < $d/cmdline) || continue
        for w; do case " $cmd" in *$w*) echo "${d#/proc/}"; break ;; esac; done
    done
}
# The agents: daemons (`tarn-ledger run`), not the add-on's short calls of the agent.
agents() {
    local p out=
    for p in $($bb pidof tarn-ledger); do
        case " $($bb tr '\0' ' ' 2> /dev/null < /proc/$p/cmdline)" in *"/tarn-ledger run "*) out="$out $p" ;; esac
    done
    echo $out
}
one_agent() { local a; a=$(agents); [ -n "$a" ] && [ "$a" = "${a%% *}" ]; }
no_agent() { [ -z "$(agents)" ]; }
status() { $bb sed -n "s/^$1=//p" $STATE/status.env 2> /dev/null; }
# A heartbeat accepted with a number above $1.
accepted_after() { local seq; seq=$(status SEQ); [ "$(status LAST_HTTP)" = 200 ] && [ "${seq:-0}" -gt "$1" ]; }
label_is() { $bb grep -q "\"label\": *\"$1\"" $STATE/config.json 2> /dev/null; }
same_identity() { for f in key.json key.pass address.txt; do $bb cmp -s $STATE/$f $REF/ref.$f || return 1; done; }
# The user pages that hold the package's page, and the menu's entries for a page.
our_pages() { for p in /www/user/user*.asp; do $bb cmp -s "$p" $REF/page.asp && echo "${p##*/}"; done; }
tabs() { $bb grep -c "{url: \"$1\"" $MENU; }
# Lines that call the add-on in a hook.
our_lines() { $bb grep -c "$ADDON/" /jffs/scripts/$1; }
# /jffs without the state directory and the part's records: each path, its mode, its lines' md5.
jffs_snapshot() {
    (cd /jffs && $bb find . \( -path ./.vr -o -path ./tarn_ledger -o -path ./lost+found \) -prune -o -print | $bb sort |
        while IFS= read -r f; do
            if [ -f "$f" ]; then echo "$f $($bb stat -c %a "$f") $($bb sed -n p "$f" | $bb md5sum)"
            else echo "$f $($bb stat -c %a "$f")"; fi
        done)
}

# The admin's install over SSH, as the README says: the package copied to /tmp, unpacked, its
# install.sh run.
install_package() {
    $bb rm -rf /tmp/tarnledger-merlin
    $bb cp "$MERLIN_PACKAGE" /tmp/tarnledger-merlin.tar.gz
    tar xzf /tmp/tarnledger-merlin.tar.gz -C /tmp || fail "tar xzf"
    $bb cp /tmp/tarnledger-merlin/tarnledger.asp $REF/page.asp
    sh /tmp/tarnledger-merlin/install.sh > /tmp/install.out 2>&1 || fail "install.sh: $($bb cat /tmp/install.out)"
}

# One line of the add-on in each hook, after the other add-on's; the page mounted once as a user
# page with one tab, its name in `page`.
installed_once() {
    local hook
    for hook in $HOOKS; do
        [ "$(our_lines $hook)" = 1 ] || fail "$hook: $(our_lines $hook) lines of the add-on: $($bb cat /jffs/scripts/$hook)"
        [ "$($bb head -n 1 /jffs/scripts/$hook)" = "#!/bin/sh" ] && [ -x /jffs/scripts/$hook ] || fail "$hook: not a script"
    done
    for hook in services-start wan-event; do
        [ "$($bb grep -c otheraddon /jffs/scripts/$hook)" = 1 ] || fail "$hook: the other add-on's line: $($bb cat /jffs/scripts/$hook)"
    done
    page=$(our_pages)
    [ -n "$page" ] && [ "$page" = "${page%%[!a-z0-9.]*}" ] || fail "the page is mounted as: '$page'"
    [ "$(tabs "$page")" = 1 ] || fail "$(tabs "$page") tabs for $page: $($bb grep url: $MENU)"
    [ "$(tabs user1.asp)" = 1 ] || fail "the other add-on's tab: $($bb grep url: $MENU)"
}

# Another add-on, installed as the contract says: a line in services-start and wan-event (this
# one written by hand without a final line feed), its settings, and at every boot its page with
# a tab under Tools. It notes every call in /tmp/otheraddon.calls.
other_addon() {
    $bb mkdir -p /jffs/addons/otheraddon /jffs/scripts
    $bb cat > /jffs/addons/otheraddon/otheraddon.sh << 'S'
#!/bin/sh
echo "$*" >> /tmp/otheraddon.calls
[ "$1" = startup ] || exit 0
. /usr/sbin/helper.sh
am_get_webui_page /jffs/addons/otheraddon/otheraddon.asp
[ "$am_webui_page" != none ] || exit 1
cp /jffs/addons/otheraddon/otheraddon.asp "/www/user/$am_webui_page"
if [ ! -f /tmp/menuTree.js ]; then
    cp /www/require/modules/menuTree.js /tmp/menuTree.js
    mount -o bind /tmp/menuTree.js /www/require/modules/menuTree.js
fi
sed -i "/url: \"Tools_OtherSettings.asp\", tabName:/a {url: \"$am_webui_page\", tabName: \"Other\"}," /tmp/menuTree.js
umount /www/require/modules/menuTree.js && mount -o bind /tmp/menuTree.js /www/require/modules/menuTree.js
S
    echo "<html><body>another add-on's page</body></html>" > /jffs/addons/otheraddon/otheraddon.asp
    printf '#!/bin/sh\n/jffs/addons/otheraddon/otheraddon.sh startup # otheraddon\n' > /jffs/scripts/services-start
    printf '#!/bin/sh\n/jffs/addons/otheraddon/otheraddon.sh wan "$@" # otheraddon' > /jffs/scripts/wan-event
    $bb chmod 755 /jffs/addons/otheraddon/otheraddon.sh /jffs/scripts/services-start /jffs/scripts/wan-event
    echo "$OTHER_SETTINGS" > "$FW_SETTINGS"
}

if [ $boot = 1 ]; then
    other_addon
    fw_rc_boot
    [ "$(our_pages)" = "" ] && [ -f /www/user/user1.asp ] || fail_rc "the other add-on's page"
    jffs_snapshot > $REF/jffs.before
    $bb md5sum < $MENU > $REF/menu.before
    $bb ls /tmp/var/wwwext > $REF/ram.before

    install_package
    installed_once
    no_agent || fail "an agent runs before the add-on is enabled: $(agents)"
    say "MERLIN installed over SSH: the page as $page with one tab, one line in each hook, no agent while disabled"

    # The proxy over SSH, as the page tells the admin; then enabled on the page.
    sh -c ". /usr/sbin/helper.sh; am_settings_set tarnledger_proxy $proxy"
    page_save tarnledger_enable=1 tarnledger_label=vrouter-1 || fail "the page's save"
    wait_until 300 accepted_after 0 || fail_rc "no accepted heartbeat after the save: $($bb cat $STATE/status.env 2> /dev/null)"
    one_agent || fail "agents: $(agents)"
    label_is vrouter-1 || fail "config.json: $($bb cat $STATE/config.json)"
    [ "$($bb grep '^otheraddon_' "$FW_SETTINGS")" = "$OTHER_SETTINGS" ] || fail "the other add-on's settings: $($bb cat "$FW_SETTINGS")"
    case $(fw_custom_settings) in *'"tarnledger_enable": "1"'*) ;; *) fail "the page reads: $(fw_custom_settings)" ;; esac
    for f in key.json key.pass address.txt; do $bb cp $STATE/$f $REF/ref.$f; done
    status SEQ > $REF/seq
    $bb sync
    say "MERLIN enabled on the page (start_apply.htm, service-event): one agent ($(agents)), heartbeat accepted over HTTPS through the proxy (seq $(status SEQ))"
    exit 0
fi

# Boot 2: the router starts again.
fw_rc_boot
wait_until 300 accepted_after "$($bb cat $REF/seq)" || fail_rc "no accepted heartbeat after the boot: $($bb cat $STATE/status.env 2> /dev/null)"
first=$(agents)
n=0
while [ $n -lt 15 ]; do
    [ "$(agents)" = "$first" ] || fail "agents after the boot: $(agents) (first $first)"
    $bb usleep 200000; n=$((n + 1))
done
one_agent || fail "agents after the boot: $first"
installed_once
same_identity || fail "the key files changed over the reboot"
for call in startup "wan 0 init" "wan 0 connecting" "wan 0 connected"; do
    $bb grep -qx "$call" /tmp/otheraddon.calls || fail "the other add-on missed '$call': $($bb cat /tmp/otheraddon.calls)"
done
say "MERLIN rebooted: services-start and five WAN hooks at once, one agent ($first), the page ($page) and its tab once (seq $(status SEQ))"

seq=$(status SEQ)
fw_start_apply action_mode=apply action_script=start_tarnledgeronce action_wait=2 current_page=$page next_page=$page
wait_until 120 accepted_after "$seq" || fail_rc "no cycle after start_tarnledgeronce: $($bb cat $STATE/status.env)"
[ "$(agents)" = "$first" ] || fail "the cycle asked for changed the agent: $(agents)"
fw_start_apply action_mode=apply action_script=restart_wireless action_wait=2
wait_until 30 $bb grep -qx "service-event restart wireless -> 0" "$FW_MODEL/rc.log" || fail_rc "service-event for restart_wireless"
[ "$(agents)" = "$first" ] || fail "another service's event changed the agent: $(agents)"
seq=$(status SEQ)
page_save tarnledger_label=vrouter-2 || fail "the page's save"
restarted() { one_agent && [ "$(agents)" != "$first" ] && label_is vrouter-2 && accepted_after "$seq"; }
wait_until 180 restarted || fail_rc "after the save: agents $(agents), $($bb cat $STATE/status.env)"
second=$(agents)
say "MERLIN service-event: a cycle now (same agent, seq $seq), restart_wireless passed by, a save restarted the agent ($second) with its new label"

install_package
same_identity || fail "the upgrade changed the key files"
upgraded() { one_agent && [ "$(agents)" != "$second" ]; }
wait_until 120 upgraded || fail_rc "after the upgrade: agents $(agents) (before $second)"
before=$page
installed_once
[ "$page" = "$before" ] || fail "the page moved on the upgrade: $before, then $page"
say "MERLIN upgraded by the same installer: key files byte for byte, a new agent ($(agents)), one line in each hook, the page and its tab once"

page_save tarnledger_enable=0 || fail "the page's save"
wait_until 120 no_agent || fail_rc "still running after switching off: $(agents)"
sh $ADDON/uninstall.sh > /tmp/uninstall.out 2>&1 || fail "uninstall.sh: $($bb cat /tmp/uninstall.out)"
jffs_snapshot > /tmp/jffs.after
$bb cmp -s $REF/jffs.before /tmp/jffs.after || fail "/jffs after the uninstall: $($bb diff $REF/jffs.before /tmp/jffs.after)"
same_identity || fail "the uninstall changed the key files"
[ "$($bb md5sum < $MENU)" = "$($bb cat $REF/menu.before)" ] || fail "the menu after the uninstall: $($bb grep url: $MENU)"
[ "$($bb ls /tmp/var/wwwext)" = "$($bb cat $REF/ram.before)" ] || fail "RAM's web folder after the uninstall: $($bb ls /tmp/var/wwwext)"
left=$($bb find /tmp ! -path '/tmp/tarnledger-merlin*' \( -name '*tarnledger*' -o -name '*tarn_ledger*' \))
[ -z "$left" ] || fail "left in /tmp after the uninstall: $left"
left=$(processes tarnledger tarn-ledger)
[ -z "$left" ] || fail "processes left after the uninstall: $left"
say "MERLIN switched off on the page, uninstalled: only the state directory is left; the other add-on's lines, settings, page and tab as they were"
say "MERLIN the system log: $($bb grep -c tarnledger /tmp/syslog.log) lines of the add-on's"
$bb grep tarnledger /tmp/syslog.log
exit 0
