#!/bin/sh
# Service script of the TARN ledger add-on on plain Asuswrt-Merlin (no SoftCenter), installed as
# /jffs/addons/tarnledger/tarnledger.sh.
#
#   tarnledger.sh start|stop|restart|status        the agent, for admins over SSH
#   tarnledger.sh services-start                   boot hook: mounts the page, starts the agent
#   tarnledger.sh wan-event UNIT STATE             hook: starts the agent when a WAN is connected
#   tarnledger.sh service-event ACTION TARGET      hook: the page's requests (action_script)
#   tarnledger.sh mount | unmount                  the page and its tab in the Tools menu
#
# Settings are the tarnledger_* keys of /jffs/addons/custom_settings.txt, read with the
# firmware's am_settings_get; free text in them is percent-encoded (the page stores it so, since
# every add-on's page writes the file back and a blank would cut the value). Every setting
# reaches the agent as one argument of its own: nothing is evaluated. What the page reads lives
# in RAM under /tmp/var/wwwext/tarnledger (served as /user/tarnledger/).
#
# MERLIN_ROOT puts every path under another root (the tests' model router); empty on a router.

R=${MERLIN_ROOT:-}
PATH=$PATH:$R/sbin:$R/bin:$R/usr/sbin:$R/usr/bin
ADDON_DIR=$R/jffs/addons/tarnledger
AGENT=$ADDON_DIR/tarn-ledger
STATE_DIR=$R/jffs/tarn_ledger
HELPER=$R/usr/sbin/helper.sh
WEB_DIR=$R/tmp/var/wwwext/tarnledger
RUN_DIR=$R/tmp/tarnledger
LOG=$WEB_DIR/tarnledger_log.txt
PUBLIC_STATUS=$WEB_DIR/tarnledger_status.json
SERVICE_FILE=$WEB_DIR/tarnledger_service.json
ANSWER_FILE=$WEB_DIR/tarnledger_answer.json
RECORDS=$ADDON_DIR/records.txt
MENU=$R/www/require/modules/menuTree.js
MENU_COPY=$R/tmp/menuTree.js
MENU_AFTER='url: "Tools_OtherSettings.asp", tabName:'
TAB_NAME='TARN Ledger'
PAGE_MARK='id="tarnledger_page"'
PAGE_FILES="tarnledger.js tarnledger_merlin.js tarnledger.css"     # beside the page, in RAM
CLOCK_WAIT=${TARN_CLOCK_WAIT:-120}
RESTART_MIN=${TARN_RESTART_DELAY:-5}
RESTART_MAX=300
STOP_WAIT=50            # a stopping agent first finishes its cycle: two requests of 20 s at most
BEACON_PORT=8765

# The agent, run directly on the router; the tests may put an emulator in front of it.
agent() { $TARN_AGENT_WRAPPER "$AGENT" "$@"; }

say() { logger -t tarnledger "$*" 2>/dev/null; }
stamp() { date '+%Y/%m/%d %H:%M:%S'; }
now_ms() { printf '%s000\n' "$(date +%s)"; }

is_number() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    return 0
}

# The folders in /tmp are made here and must be folders, not links planted by someone else.
own_dir() {
    mkdir -p "$1" 2>/dev/null
    chmod "$2" "$1" 2>/dev/null
    [ -d "$1" ] && [ ! -L "$1" ]
}

web_dir() { own_dir "$WEB_DIR" 755; }
run_dir() { own_dir "$RUN_DIR" 700; }

note() {
    web_dir || return 0
    printf '%s tarnledger: %s\n' "$(stamp)" "$*" >> "$LOG"
}

# --- Settings ----------------------------------------------------------------------------

# A stored value as typed: %XX sequences decoded, anything else as it is.
decode() {
    case $1 in
        *%[0-9A-Fa-f][0-9A-Fa-f]*)
            printf '%b' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g')"
            ;;
        *) printf '%s' "$1" ;;
    esac
}

# setting NAME: the decoded value of tarnledger_NAME, empty when it is not set.
setting() {
    local value
    value=$(am_settings_get "tarnledger_$1")
    decode "$value"
}

enabled() { [ "$(setting enable)" = 1 ]; }

# Records the service keeps for the page (when the last backup was taken, ...), KEY=value lines
# in the add-on's folder: not in custom_settings.txt, which any add-on's page writes back whole.
record_get() {
    local line
    [ -f "$RECORDS" ] || return 0
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in "$1="*) printf '%s\n' "${line#*=}" ;; esac
    done < "$RECORDS"
}

record_set() {
    { [ ! -f "$RECORDS" ] || grep -v "^$1=" "$RECORDS"; printf '%s=%s\n' "$1" "$2"; } > "$RECORDS.new" &&
        mv -f "$RECORDS.new" "$RECORDS"
}

# --- What the page reads ------------------------------------------------------------------

json_text() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g' | tr -d '\000-\037'; }

# tarnledger_service.json: the service's state and its records, rewritten on every change.
publish_service() {
    local state version backup restored clock
    web_dir || return 0
    state=$(service_state)
    clock=ok
    [ ! -f "$RUN_DIR/clock_late" ] || clock=late
    version=
    [ ! -f "$ADDON_DIR/version" ] || read -r version < "$ADDON_DIR/version"
    backup=$(record_get backup_ms)
    restored=$(record_get restored_ms)
    is_number "$backup" || backup=0
    is_number "$restored" || restored=0
    printf '{\n  "module": "tarnledger",\n  "version": "%s",\n  "state": "%s",\n  "clock": "%s",\n  "backupMs": %s,\n  "restoredMs": %s\n}\n' \
        "$(json_text "$version")" "$state" "$clock" "$backup" "$restored" > "$SERVICE_FILE.new" &&
        mv -f "$SERVICE_FILE.new" "$SERVICE_FILE"
}

# tarnledger_answer.json: the outcome of the page's last request, numbered so that the page can
# tell a new answer from the one it saw before asking.
answer() {
    local n
    web_dir && run_dir || return 0
    n=0
    [ ! -f "$RUN_DIR/answer_n" ] || read -r n < "$RUN_DIR/answer_n"
    is_number "$n" || n=0
    n=$((n + 1))
    echo "$n" > "$RUN_DIR/answer_n"
    printf '{\n  "n": %s,\n  "action": "%s",\n  "result": "%s"\n}\n' "$n" "$(json_text "$1")" "$(json_text "$2")" \
        > "$ANSWER_FILE.new" && mv -f "$ANSWER_FILE.new" "$ANSWER_FILE"
}

# --- The page and its tab ------------------------------------------------------------------

# Our pages are the user pages that carry the page's mark; their tabs name our page.
our_pages() {
    local page
    for page in "$R"/www/user/user*.asp; do
        [ -f "$page" ] && grep -q -F "$PAGE_MARK" "$page" && printf '%s\n' "${page##*/}"
    done
}

# The kernel keeps showing the old file after sed replaced it: mount the copy again.
remount_menu() {
    umount "$MENU" 2>/dev/null
    mount -o bind "$MENU_COPY" "$MENU"
}

drop_tabs() {
    [ -f "$MENU_COPY" ] || return 0
    grep -q -F "tabName: \"$TAB_NAME\"}" "$MENU_COPY" || return 0
    sed -i "/^{url: \"user[0-9]*\.asp\", tabName: \"$TAB_NAME\"},\$/d" "$MENU_COPY" && remount_menu
}

mount_page() {
    local page file
    [ -f "$HELPER" ] || { say "the firmware has no $HELPER: page not mounted"; return 1; }
    # Another version of our page (before an upgrade) goes first, so that it frees its place.
    for page in $(our_pages); do
        cmp -s "$R/www/user/$page" "$ADDON_DIR/tarnledger.asp" || rm -f "$R/www/user/$page"
    done
    am_get_webui_page "$ADDON_DIR/tarnledger.asp"
    if [ "$am_webui_page" = none ]; then
        say "all 20 add-on pages of the web interface are taken: page not mounted"
        return 1
    fi
    for page in $(our_pages); do
        [ "$page" = "$am_webui_page" ] || rm -f "$R/www/user/$page"
    done
    web_dir || return 1
    for file in $PAGE_FILES; do
        cp -f "$ADDON_DIR/$file" "$WEB_DIR/$file.new" && mv -f "$WEB_DIR/$file.new" "$WEB_DIR/$file" || return 1
    done
    cp -f "$ADDON_DIR/tarnledger.asp" "$R/www/user/$am_webui_page" || return 1
    if [ ! -f "$MENU_COPY" ]; then
        cp -f "$MENU" "$MENU_COPY" && mount -o bind "$MENU_COPY" "$MENU" || return 1
    fi
    drop_tabs
    sed -i "/$MENU_AFTER/a {url: \"$am_webui_page\", tabName: \"$TAB_NAME\"}," "$MENU_COPY" && remount_menu
    if ! grep -q -F "{url: \"$am_webui_page\", tabName: \"$TAB_NAME\"}," "$MENU_COPY"; then
        say "no Tools menu found: the page is at /$am_webui_page without a tab"
    fi
    publish_service
    return 0
}

unmount_page() {
    local page file
    for page in $(our_pages); do rm -f "$R/www/user/$page"; done
    drop_tabs
    for file in $PAGE_FILES; do rm -f "$WEB_DIR/$file"; done
}

# --- Start and stop ------------------------------------------------------------------------

# A lock for start, stop and restart: fd 8 on a file in the private folder. Every process this
# script leaves running closes fd 8 first, so the lock ends with the command that took it.
lock() {
    local tries
    run_dir || return 1
    exec 8> "$RUN_DIR/lock" || return 1
    tries=0
    until flock -n 8; do
        tries=$((tries + 1))
        [ "$tries" -lt "${1:-120}" ] || { note "another start, stop or restart is still busy"; return 1; }
        sleep 1
    done
}

unlock() { exec 8>&-; }

read_pid() {
    local pid
    pid=
    [ -r "$1" ] && read -r pid < "$1"
    is_number "$pid" && [ "$pid" -gt 0 ] && printf '%s\n' "$pid"
}

# True when the process exists, is not a zombie and its command line holds the text.
alive_as() {
    local state
    is_number "$1" || return 1
    [ -r "/proc/$1/stat" ] || return 1
    read -r _ _ state _ < "/proc/$1/stat" 2>/dev/null || return 1
    [ "$state" != Z ] || return 1
    tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -q -F -e "$2"
}

# Waits up to $2 seconds for process $1 (whose command line holds $3) to end.
wait_gone() {
    local deadline
    deadline=$(($(date +%s) + $2))
    while alive_as "$1" "$3"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        usleep 200000
    done
    return 0
}

end_process() {
    kill -TERM "$1" 2>/dev/null
    if ! wait_gone "$1" "$STOP_WAIT" "$2"; then
        note "process $1 ignored SIGTERM for ${STOP_WAIT}s, killing it"
        kill -KILL "$1" 2>/dev/null
        wait_gone "$1" 5 "$2"
    fi
}

supervisor_pid() {
    local pid
    pid=$(read_pid "$RUN_DIR/supervisor.pid")
    alive_as "$pid" "tarnledger.sh _supervise" && printf '%s\n' "$pid"
}

service_state() {
    if ! enabled; then
        echo disabled
    elif [ -n "$(supervisor_pid)" ]; then
        if [ -f "$RUN_DIR/clock_waiting" ]; then echo clock; else echo running; fi
    else
        echo stopped
    fi
}

# Writes the agent's configuration from the settings and makes the key when there is none.
apply_config() {
    local out label beacon listen api
    if [ ! -f "$STATE_DIR/key.json" ]; then
        if ! out=$(agent init --dir "$STATE_DIR" 2>&1); then
            note "init failed: $out"
            return 1
        fi
        note "new agent identity $out"
    fi
    label=$(setting label)
    beacon=0
    [ "$(setting beacon)" = 1 ] && beacon=1
    listen=$(setting listen)
    [ -n "$listen" ] || listen="$(nvram get lan_ipaddr):$BEACON_PORT"
    api=$(setting api)
    set -- config --dir "$STATE_DIR" "--label=$label" --beacon "$beacon" "--listen=$listen" \
        "--public-status=$PUBLIC_STATUS"
    [ -z "$api" ] || set -- "$@" "--api=$api"
    if ! out=$(agent "$@" 2>&1); then
        note "config failed: $out"
        return 1
    fi
}

# The first start after boot waits for the router's clock, so that the first payloads carry the
# right time (/tmp is empty after a reboot).
wait_for_clock() {
    local waited
    [ ! -f "$RUN_DIR/clock_checked" ] || return 0
    if [ "$(nvram get ntp_ready)" != 1 ]; then
        note "waiting up to ${CLOCK_WAIT}s for the router's clock (nvram ntp_ready)"
        : > "$RUN_DIR/clock_waiting"
        publish_service
        waited=0
        while [ -z "$stopping" ] && [ "$waited" -lt "$CLOCK_WAIT" ] && [ "$(nvram get ntp_ready)" != 1 ]; do
            sleep 1 &
            current=$!
            wait "$current"
            current=
            waited=$((waited + 1))
        done
        rm -f "$RUN_DIR/clock_waiting"
        [ -z "$stopping" ] || return 0
        if [ "$(nvram get ntp_ready)" = 1 ]; then
            note "the router's clock is set (after ${waited}s)"
        else
            note "the router's clock is still not set after ${CLOCK_WAIT}s; starting anyway, the first payloads may carry a wrong time"
            say "the router's clock was not set after ${CLOCK_WAIT}s; started anyway"
            : > "$RUN_DIR/clock_late"
        fi
        publish_service
    fi
    : > "$RUN_DIR/clock_checked"
}

# Runs detached (see launch): keeps "tarn-ledger run" going until SIGTERM, restarting it after
# RESTART_MIN seconds when it ends, doubling up to RESTART_MAX while it keeps ending.
supervise() {
    local delay began status proxy
    stopping=
    current=
    trap 'stopping=1; [ -z "$current" ] || kill -TERM "$current" 2>/dev/null' TERM
    trap '' HUP INT
    echo $$ > "$RUN_DIR/supervisor.pid"
    proxy=$(setting proxy)
    [ -z "$proxy" ] || export HTTPS_PROXY="$proxy"
    wait_for_clock
    delay=$RESTART_MIN
    while [ -z "$stopping" ]; do
        began=$(date +%s)
        $TARN_AGENT_WRAPPER "$AGENT" run --dir "$STATE_DIR" >> "$LOG" 2>&1 < /dev/null &
        current=$!
        [ -z "$stopping" ] || kill -TERM "$current" 2>/dev/null
        wait "$current"
        status=$?
        # A trapped SIGTERM ends the first wait early; the second one waits for the agent.
        [ -z "$stopping" ] || { wait "$current"; status=$?; }
        current=
        [ -z "$stopping" ] || break
        [ $(($(date +%s) - began)) -lt 60 ] || delay=$RESTART_MIN
        note "agent exited with status $status, restarting in ${delay}s"
        say "the agent exited with status $status; restarting it in ${delay}s"
        sleep "$delay" &
        current=$!
        wait "$current"
        current=
        delay=$((delay * 2))
        [ "$delay" -le "$RESTART_MAX" ] || delay=$RESTART_MAX
    done
    rm -f "$RUN_DIR/clock_waiting"
    [ "$(read_pid "$RUN_DIR/supervisor.pid")" != $$ ] || rm -f "$RUN_DIR/supervisor.pid"
    note "agent stopped"
}

# Runs this script detached from whoever started it (the web server's rc, a hook, a terminal),
# without the lock's descriptor.
detach() {
    nohup sh "$0" "$@" < /dev/null > /dev/null 2>&1 8>&- &
}

launch() {
    local deadline
    rm -f "$RUN_DIR/supervisor.pid"
    detach _supervise
    deadline=$(($(date +%s) + 10))
    until [ -n "$(supervisor_pid)" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { note "the supervisor did not start"; return 1; }
        usleep 200000
    done
    note "agent started (supervisor $(supervisor_pid))"
    say "agent started"
}

# Agents this script did not start, or whose supervisor was killed.
stop_strays() {
    local file pid
    for file in "$STATE_DIR/pid" "$R/tmp/tarn_ledger.pid"; do
        pid=$(read_pid "$file")
        alive_as "$pid" "tarn-ledger run" && end_process "$pid" "tarn-ledger run"
    done
    return 0
}

do_stop() {
    local pid
    pid=$(supervisor_pid)
    if [ -n "$pid" ]; then
        end_process "$pid" "tarnledger.sh _supervise"
        say "agent stopped"
    fi
    rm -f "$RUN_DIR/supervisor.pid" "$RUN_DIR/clock_waiting"
    stop_strays
}

do_start() {
    if [ -n "$(supervisor_pid)" ]; then
        echo "tarnledger: already running"
        return 0
    fi
    if ! enabled; then
        echo "tarnledger: disabled"
        return 0
    fi
    web_dir || return 1
    stop_strays
    apply_config || { echo "tarnledger: could not configure the agent, see $LOG" >&2; return 1; }
    launch || { echo "tarnledger: could not start the agent, see $LOG" >&2; return 1; }
    echo "tarnledger: started"
}

# start, stop or restart under the lock; the page's state follows.
control() {
    local rc
    lock || return 2
    rc=0
    case $1 in
        start) do_start || rc=1 ;;
        stop) do_stop; echo "tarnledger: stopped" ;;
        restart) do_stop; do_start || rc=1 ;;
    esac
    publish_service
    unlock
    return "$rc"
}

# Asks for a cycle now: the running daemon does it, or a single run when none runs.
do_once() {
    local proxy
    enabled || return 1
    proxy=$(setting proxy)
    [ -z "$proxy" ] || export HTTPS_PROXY="$proxy"
    agent once --dir "$STATE_DIR" < /dev/null >> "$LOG" 2>&1 8>&- &
    return 0
}

print_status() {
    local line address
    printf 'service: %s\n' "$(service_state)"
    address=
    [ ! -f "$STATE_DIR/address.txt" ] || read -r address < "$STATE_DIR/address.txt"
    printf 'address: %s\n' "${address:-none yet}"
    [ -r "$STATE_DIR/status.env" ] || return 0
    while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done < "$STATE_DIR/status.env"
}

# --- The page's requests ------------------------------------------------------------------

# What the page asks for arrives as rc's service-event: quick to hand over, since rc waits for
# the hook and kills it after 120 s. The work runs detached and ends with an answer.
request() {
    local rc
    case $1 in
        restart)
            control restart > /dev/null 2>&1
            rc=$?
            case $rc in 0) answer restart ok ;; 2) answer restart busy ;; *) answer restart error ;; esac
            ;;
        stop)
            control stop > /dev/null 2>&1
            answer stop ok
            ;;
        once)
            if do_once; then answer once ok; else answer once disabled; fi
            ;;
    esac
}

service_event() {
    case $2 in
        tarnledger)
            case $1 in
                start | restart) detach _request restart ;;
                stop) detach _request stop ;;
            esac
            ;;
        tarnledgeronce) detach _request once ;;
    esac
    return 0
}

usage() {
    echo "usage: $0 start|stop|restart|status|mount|unmount" >&2
    exit 2
}

[ -f "$HELPER" ] && . "$HELPER"

case $1 in
    start | stop | restart)
        control "$1"
        case $? in 0) exit 0 ;; 2) echo "tarnledger: busy, try again" >&2; exit 1 ;; *) exit 1 ;; esac
        ;;
    status)
        print_status
        ;;
    mount)
        mount_page || exit 1
        ;;
    unmount)
        unmount_page
        ;;
    services-start)
        mount_page
        control start > /dev/null 2>&1
        ;;
    wan-event)
        [ "$3" != connected ] || control start > /dev/null 2>&1
        ;;
    service-event)
        service_event "$2" "$3"
        ;;
    _supervise)
        run_dir || exit 1
        supervise
        ;;
    _request)
        request "$2"
        ;;
    *)
        usage
        ;;
esac
exit 0
