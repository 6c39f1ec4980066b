#!/bin/sh
# Service script of the TARN ledger add-on (SoftCenter module "tarnledger").
#
#   tarnledger_config.sh start|stop|restart|status
#   tarnledger_config.sh backup FILE               the identity, as an archive, into FILE
#   tarnledger_config.sh restore FILE [--replace]  an identity back from such an archive
#   tarnledger_config.sh <request id> ACTION ...   SoftCenter's web API (see the end)
#
# Platform glue only: the settings in SoftCenter's key-value store (dbus), the answers to the
# page, stopping and starting the agent, and handing commands to it. The agent owns its files
# and their formats (the state directory, the log, the attempt record, backups); what it prints
# is read here as data, line by line, and never evaluated. Every setting reaches the agent as one
# argument of its own.
#
# Written for the router's BusyBox ash: only the applets Merlin's firmware has, SoftCenter's
# /koolshare/bin, dbus and nvram; 32-bit arithmetic. What the script writes itself in /tmp lives
# in PRIVATE, a directory only root can write, created without following links.

[ -f "${KSROOT:-/koolshare}/scripts/base.sh" ] && . "${KSROOT:-/koolshare}/scripts/base.sh"

KSROOT=${KSROOT:-/koolshare}
PATH=$KSROOT/bin:$PATH
SELF=$KSROOT/scripts/tarnledger_config.sh
TARN_TMP=${TARN_TMP:-/tmp}
STATE_DIR=${TARN_STATE_DIR:-/jffs/tarn_ledger}
AGENT=$KSROOT/bin/tarn-ledger
UPLOAD=$TARN_TMP/upload
PUBLIC_STATUS=$UPLOAD/tarnledger_status.json
LOG=$UPLOAD/tarnledger_log.txt
RESTORE_UPLOAD=tarnledger_restore.tar.gz
PRIVATE=$TARN_TMP/tarnledger
CLOCK_WAIT=${TARN_CLOCK_WAIT:-120}
BACKUP_TTL=${TARN_BACKUP_TTL:-120}
RESTART_MIN=${TARN_RESTART_DELAY:-5}
RESTART_MAX=300
STOP_WAIT=50            # a stopping agent first finishes its cycle: two requests of 20 s at most
BEACON_PORT=8765

# The agent, run directly on the router; the tests may put an emulator in front of it.
agent() { $TARN_AGENT_WRAPPER "$AGENT" "$@"; }

# A line in the page's log. The agent appends it: never through a link, and the file stays
# bounded (cut over to tarnledger_log.txt.1 at 64 KiB).
note() {
    mkdir -p "$UPLOAD" 2> /dev/null
    agent note --log "$LOG" "tarnledger: $*" > /dev/null 2>&1
    return 0
}

# A key event: in the page's log and in the router's system log.
event() {
    note "$@"
    logger -t tarnledger "$*" 2> /dev/null
    return 0
}

is_number() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    return 0
}

# The process id in a file, if it holds one.
read_pid() {
    local pid=
    [ -f "$1" ] && [ ! -L "$1" ] && read -r pid < "$1"
    is_number "$pid" && [ "$pid" -gt 0 ] && printf '%s\n' "$pid"
}

# True when the process exists, is not a zombie and its command line holds the text.
alive_as() {
    local pid comm state rest
    is_number "$1" || return 1
    [ -r "/proc/$1/stat" ] || return 1
    read -r pid comm state rest < "/proc/$1/stat" 2> /dev/null || return 1
    [ "$state" != Z ] || return 1
    tr '\0' ' ' < "/proc/$1/cmdline" 2> /dev/null | grep -q -F -e "$2"
}

# Waits up to $2 seconds for process $1 (running $3) to end; counted in steps, not by the clock,
# which jumps when NTP sets it.
wait_gone() {
    local steps=$(($2 * 5))
    while alive_as "$1" "$3"; do
        [ "$steps" -gt 0 ] || return 1
        steps=$((steps - 1))
        usleep 200000
    done
    return 0
}

# Sends SIGTERM and waits; SIGKILL only when the process outlives STOP_WAIT.
end_process() {
    kill -TERM "$1" 2> /dev/null
    if ! wait_gone "$1" "$STOP_WAIT" "$2"; then
        event "process $1 ignored SIGTERM for ${STOP_WAIT}s, killing it"
        kill -KILL "$1" 2> /dev/null
        wait_gone "$1" 5 "$2"
    fi
    return 0
}

# PRIVATE holds the script's own files in /tmp (the supervisor's process id, the lock, the clock
# markers). It is made 0700 by mkdir, which never follows a link; a link or anything else planted
# at its name, or a directory of another user, is refused and nothing is written.
private_dir() {
    mkdir -m 700 "$PRIVATE" 2> /dev/null
    if [ -L "$PRIVATE" ] || [ ! -d "$PRIVATE" ] || [ ! -O "$PRIVATE" ]; then
        logger -t tarnledger "refusing $PRIVATE: not a directory of this user; remove it" 2> /dev/null
        echo "tarnledger: refusing $PRIVATE: not a directory of this user; remove it" >&2
        return 1
    fi
    chmod 700 "$PRIVATE"
}

# One start, stop, restart, backup or restore at a time; waits up to $1 seconds for another.
lock() {
    local waits=$1 holder
    until mkdir "$PRIVATE/lock" 2> /dev/null; do
        holder=$(read_pid "$PRIVATE/lock/pid")
        if [ -n "$holder" ] && ! kill -0 "$holder" 2> /dev/null; then
            rm -rf "$PRIVATE/lock"
            continue
        fi
        [ "$waits" -gt 0 ] || { note "another start, stop, backup or restore is still busy"; return 1; }
        waits=$((waits - 1))
        sleep 1
    done
    echo $$ > "$PRIVATE/lock/pid"
}

unlock() { rm -rf "$PRIVATE/lock"; }

# Runs "tarnledger_config.sh _ROLE ARGS..." on its own, detached from whoever called this script
# (the web server's request, the boot hook, an SSH session): through SoftCenter's
# start-stop-daemon, in a session of its own, when there is one; else in the background.
detach() {
    local role=$1
    shift
    rm -f "$PRIVATE/$role.pid"
    if [ -x "$KSROOT/bin/start-stop-daemon" ]; then
        "$KSROOT/bin/start-stop-daemon" -S -q -b -p "$PRIVATE/$role.pid" -x /bin/sh -- "$SELF" "_$role" "$@" \
            < /dev/null > /dev/null 2>&1
    else
        sh "$SELF" "_$role" "$@" < /dev/null > /dev/null 2>&1 &
    fi
}

supervisor_pid() {
    local pid
    pid=$(read_pid "$PRIVATE/supervise.pid")
    alive_as "$pid" "tarnledger_config.sh _supervise" && printf '%s\n' "$pid"
}

enabled() { [ "$(dbus get tarnledger_enable)" = 1 ]; }

# A router that reaches the internet only through a proxy names it in dbus; the agent takes it
# from HTTPS_PROXY, as every program does.
use_proxy() {
    local proxy
    proxy=$(dbus get tarnledger_proxy)
    [ -z "$proxy" ] || export HTTPS_PROXY="$proxy"
}

# The beacon's address when none is set: the router's LAN address.
default_listen() { printf '%s:%s\n' "$(nvram get lan_ipaddr)" "$BEACON_PORT"; }

# The value of KEY ($1) in the agent's KEY=value lines ($2).
value_of() {
    local line
    printf '%s\n' "$2" | while IFS= read -r line; do
        case $line in "$1="*) printf '%s\n' "${line#*=}"; break ;; esac
    done
}

# A time in milliseconds as local date and time.
show_ms() {
    local secs
    is_number "$1" && [ "${#1}" -gt 3 ] || { echo "${2:-none}"; return 0; }
    secs=${1%???}
    date -d "@$secs" '+%Y/%m/%d %H:%M:%S' 2> /dev/null || echo "$1 ms"
}

# 16 random hexadecimal digits.
random_hex() {
    local sum
    sum=$(dd if=/dev/urandom bs=16 count=1 2> /dev/null | md5sum)
    sum=${sum%% *}
    printf '%s\n' "${sum%????????????????}"
}

# --- Configuration, start and stop ---------------------------------------------------------

# Writes the agent's configuration from the stored settings and makes the key if there is none.
apply_config() {
    local out label beacon listen api
    mkdir -p "$UPLOAD"
    if [ ! -f "$STATE_DIR/key.json" ]; then
        if ! out=$(agent init --dir "$STATE_DIR" 2>&1); then
            note "init failed: $out"
            return 1
        fi
        note "new agent identity $out"
    fi
    label=$(dbus get tarnledger_label)
    beacon=0
    [ "$(dbus get tarnledger_beacon)" = 1 ] && beacon=1
    listen=$(dbus get tarnledger_listen)
    [ -n "$listen" ] || listen=$(default_listen)
    api=$(dbus get tarnledger_api)
    set -- config --dir "$STATE_DIR" "--label=$label" --beacon "$beacon" "--listen=$listen" \
        "--public-status=$PUBLIC_STATUS"
    [ -z "$api" ] || set -- "$@" "--api=$api"
    if ! out=$(agent "$@" 2>&1); then
        note "config failed: $out"
        return 1
    fi
    return 0
}

# The supervisor, a process of its own (see detach): waits for the router's clock once per boot,
# then keeps "tarn-ledger run" alive until SIGTERM, which it passes on to the agent, waiting for
# the cycle in progress.
supervise() {
    local stopping= current= waited=0 delay=$RESTART_MIN began status error
    trap 'stopping=1; [ -z "$current" ] || kill -TERM "$current" 2> /dev/null' TERM
    trap '' HUP INT
    exec 2> "$PRIVATE/supervise.err"
    echo $$ > "$PRIVATE/supervise.pid"
    use_proxy

    # The first cycle after boot waits for the router's clock, so that the first payloads carry
    # the right time (/tmp, and so PRIVATE, is empty after a reboot). Counted in sleeps, not by
    # the clock: the clock jumps when it is set.
    if [ ! -f "$PRIVATE/clock_checked" ] && [ "$(nvram get ntp_ready)" != 1 ]; then
        note "waiting up to ${CLOCK_WAIT}s for the router's clock (nvram ntp_ready)"
        : > "$PRIVATE/clock_waiting"
        while [ -z "$stopping" ] && [ "$waited" -lt "$CLOCK_WAIT" ] && [ "$(nvram get ntp_ready)" != 1 ]; do
            sleep 1 &
            current=$!
            wait "$current"
            current=
            waited=$((waited + 1))
        done
        rm -f "$PRIVATE/clock_waiting"
        if [ -z "$stopping" ]; then
            if [ "$(nvram get ntp_ready)" = 1 ]; then
                note "the router's clock is set (after ${waited}s)"
            else
                : > "$PRIVATE/clock_late"
                event "the router's clock is still not set after ${CLOCK_WAIT}s (ntp_ready is not 1); starting anyway, the first payloads may carry a wrong time"
            fi
        fi
    fi
    [ -n "$stopping" ] || : > "$PRIVATE/clock_checked"

    [ -n "$stopping" ] || event "agent started (supervisor $$)"
    while [ -z "$stopping" ]; do
        began=$(date +%s)
        $TARN_AGENT_WRAPPER "$AGENT" run --dir "$STATE_DIR" --log "$LOG" < /dev/null > /dev/null \
            2> "$PRIVATE/agent.err" &
        current=$!
        [ -z "$stopping" ] || kill -TERM "$current" 2> /dev/null
        wait "$current"
        status=$?
        # A trapped SIGTERM ends the first wait early; the second one waits for the agent.
        [ -z "$stopping" ] || { wait "$current"; status=$?; }
        current=
        [ -z "$stopping" ] || break
        [ $(($(date +%s) - began)) -lt 60 ] || delay=$RESTART_MIN
        error=
        read -r error < "$PRIVATE/agent.err"
        note "agent exited with status $status, restarting in ${delay}s"
        logger -t tarnledger "agent exited with status $status${error:+ ($error)}, restarting in ${delay}s" 2> /dev/null
        sleep "$delay" &
        current=$!
        wait "$current"
        current=
        delay=$((delay * 2))
        [ "$delay" -le "$RESTART_MAX" ] || delay=$RESTART_MAX
    done
    rm -f "$PRIVATE/clock_waiting" "$PRIVATE/agent.err"
    [ "$(read_pid "$PRIVATE/supervise.pid")" != $$ ] || rm -f "$PRIVATE/supervise.pid"
    event "agent stopped"
}

# Agents this script did not start, or whose supervisor was killed.
stop_strays() {
    local file pid
    for file in "$STATE_DIR/pid" "$TARN_TMP/tarn_ledger.pid"; do
        pid=$(read_pid "$file")
        alive_as "$pid" "tarn-ledger run" && end_process "$pid" "tarn-ledger run"
    done
    return 0
}

do_stop() {
    local pid
    pid=$(supervisor_pid)
    [ -z "$pid" ] || end_process "$pid" "tarnledger_config.sh _supervise"
    rm -f "$PRIVATE/supervise.pid" "$PRIVATE/clock_waiting"
    stop_strays
}

do_start() {
    local steps=50
    if [ -n "$(supervisor_pid)" ]; then
        echo "tarnledger: already running"
        return 0
    fi
    if ! enabled; then
        echo "tarnledger: disabled"
        return 0
    fi
    stop_strays
    apply_config || { echo "tarnledger: could not configure the agent, see $LOG" >&2; return 1; }
    detach supervise
    until [ -n "$(supervisor_pid)" ]; do
        [ "$steps" -gt 0 ] || { event "the supervisor did not start"; echo "tarnledger: could not start the agent" >&2; return 1; }
        steps=$((steps - 1))
        usleep 200000
    done
    echo "tarnledger: started"
}

# A cycle now (the page's "send heartbeat now"): the running daemon does it, or a single run when
# none runs; detached, as it may take up to 45 s.
run_once() {
    local out
    use_proxy
    out=$(agent once --dir "$STATE_DIR" 2>&1 < /dev/null) || note "the cycle asked for failed: $out"
}

service_state() {
    if ! enabled; then
        echo disabled
    elif [ -n "$(supervisor_pid)" ]; then
        if [ -f "$PRIVATE/clock_waiting" ]; then echo clock; else echo running; fi
    else
        echo stopped
    fi
}

# "late" while the agent runs since a start without the router's clock and NTP has not set it.
clock_state() {
    if [ -f "$PRIVATE/clock_late" ] && [ "$(nvram get ntp_ready)" != 1 ]; then echo late; else echo ok; fi
}

# The service state, then status.env (KEY=value lines written by the agent), read as data.
print_status() {
    local line address=
    printf 'service: %s\n' "$(service_state)"
    printf 'clock: %s\n' "$(clock_state)"
    if [ ! -f "$STATE_DIR/status.env" ]; then
        [ -f "$STATE_DIR/address.txt" ] && read -r address < "$STATE_DIR/address.txt"
        printf 'address: %s\n' "${address:-none}"
        echo "last heartbeat: none yet"
        return 0
    fi
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            ADDRESS=*) printf 'address: %s\n' "${line#*=}" ;;
            REGISTERED=1) echo "registered: yes" ;;
            REGISTERED=*) echo "registered: no" ;;
            LAST_MS=*) printf 'last heartbeat: %s\n' "$(show_ms "${line#*=}" "none yet")" ;;
            LAST_OK=1) echo "last heartbeat accepted: yes" ;;
            LAST_OK=*) echo "last heartbeat accepted: no" ;;
            LAST_HTTP=*) printf 'last http status: %s\n' "${line#*=}" ;;
            LAST_ERROR=*) printf 'last error: %s\n' "${line#*=}" ;;
            SEQ=*) printf 'seq: %s\n' "${line#*=}" ;;
            BEACON=*) printf 'beacon: %s\n' "${line#*=}" ;;
        esac
    done < "$STATE_DIR/status.env"
}

# --- Backup and restore of the identity: the agent's commands --------------------------------

# A backup for the page, served once from /tmp/upload and removed after the download or after
# BACKUP_TTL seconds. Prints the answer: "ok NAME TAKEN_MS", nokey or error.
backup_for_page() {
    local name out taken
    [ -f "$STATE_DIR/key.json" ] || { echo nokey; return 0; }
    mkdir -p "$UPLOAD"
    rm -f "$UPLOAD"/tarnledger_backup_*.tar.gz
    name=tarnledger_backup_$(random_hex).tar.gz
    if ! out=$(agent backup --dir "$STATE_DIR" "$UPLOAD/$name" 2>&1); then
        note "no backup made: $out"
        echo error
        return 0
    fi
    taken=$(value_of TAKEN_MS "$out")
    is_number "$taken" || { rm -f "$UPLOAD/$name"; echo error; return 0; }
    dbus set "tarnledger_backup_ms=$taken"
    note "identity backup of $(value_of ADDRESS "$out") taken (seq $(value_of SEQ "$out")); the archive holds the private key"
    detach expire "$name"
    echo "ok $name $taken"
}

# Removes a served backup; only names this script hands out.
remove_backup() {
    local hex=${1#tarnledger_backup_}
    hex=${hex%.tar.gz}
    [ "$1" = "tarnledger_backup_$hex.tar.gz" ] && [ "${#hex}" -eq 16 ] || return 1
    case $hex in *[!0-9a-f]*) return 1 ;; esac
    rm -f "$UPLOAD/$1"
}

# Stops the agent, hands the archive $1 to the agent's restore ($2 "replace" allows replacing
# another identity), keeps what the restore moves into dbus, and starts the agent again. Prints
# the agent's KEY=value lines; the agent's error text goes to the log and stays in
# PRIVATE/restore.err for the caller.
restore_identity() {
    local out error result address label taken
    do_stop
    if [ "$2" = replace ]; then set -- "$1" --replace; else set -- "$1"; fi
    out=$(agent restore --dir "$STATE_DIR" "$@" 2> "$PRIVATE/restore.err")
    error=
    read -r error < "$PRIVATE/restore.err"
    result=$(value_of RESULT "$out")
    address=$(value_of ADDRESS "$out")
    case $result in
        restored)
            label=$(value_of LABEL "$out")
            [ -z "$label" ] || dbus set "tarnledger_label=$label"
            taken=$(value_of TAKEN_MS "$out")
            ! is_number "$taken" || dbus set "tarnledger_restored_ms=$taken"
            event "identity $address restored from a backup taken at $(show_ms "$taken" unknown) (seq $(value_of SEQ "$out"))"
            [ -z "$(value_of REPLACED "$out")" ] ||
                note "the previous identity $(value_of PRESENT "$out") is kept in $(value_of REPLACED "$out")"
            ;;
        confirm) note "not restored: the router holds another identity ($(value_of PRESENT "$out")) than the backup ($address)" ;;
        refused) note "restore refused ($(value_of REASON "$out")): $error; the state directory was not changed" ;;
        *) note "restore failed: ${error:-the agent gave no answer}" ;;
    esac
    do_start > /dev/null 2>&1
    printf '%s\n' "$out"
}

# The agent's KEY=value lines joined by tab characters, for the page.
tab_joined() {
    local line joined=
    while IFS= read -r line; do
        case $line in [A-Z]*=*) joined="$joined${joined:+	}$line" ;; esac
    done
    printf '%s\n' "$joined"
}

# The page's restore: the archive was posted to /_upload as RESTORE_UPLOAD and so stored in
# /tmp/upload. It is moved into PRIVATE (a rename, which moves a link as a link), checked there,
# handed to the agent and deleted, whatever the outcome. Prints the answer.
restore_upload() {
    local taken=$PRIVATE/restore.tar.gz answer
    [ "$1" = "$RESTORE_UPLOAD" ] || { echo error; return 0; }
    case $2 in '' | replace) ;; *) rm -f "$UPLOAD/$1"; echo error; return 0 ;; esac
    rm -f "$taken"
    mv -f "$UPLOAD/$1" "$taken" 2> /dev/null || { echo error; return 0; }
    if [ -L "$taken" ] || [ ! -f "$taken" ]; then
        rm -rf "$taken"
        echo error
        return 0
    fi
    if ! lock 30; then
        rm -f "$taken"
        echo busy
        return 0
    fi
    answer=$(restore_identity "$taken" "$2" | tab_joined)
    rm -f "$taken" "$PRIVATE/restore.err"
    unlock
    printf '%s\n' "${answer:-error}"
}

# What an admin over SSH is told about a restore, from the agent's KEY=value lines ($2) and its
# error text ($3).
restore_summary() {
    local result address taken
    result=$(value_of RESULT "$2")
    address=$(value_of ADDRESS "$2")
    taken=$(show_ms "$(value_of TAKEN_MS "$2")" unknown)
    case $result in
        restored)
            echo "tarnledger: restored the identity $address from $1 (backup taken at $taken), seq $(value_of SEQ "$2")"
            [ -z "$(value_of REPLACED "$2")" ] ||
                echo "tarnledger: the previous identity $(value_of PRESENT "$2") is kept in $(value_of REPLACED "$2")"
            ;;
        confirm)
            echo "tarnledger: this router holds another identity ($(value_of PRESENT "$2")); the backup holds $address (taken at $taken, seq $(value_of SEQ "$2"))" >&2
            echo "tarnledger: add --replace to replace it (a copy of it is kept in the state directory)" >&2
            ;;
        refused)
            echo "tarnledger: not restored ($(value_of REASON "$2")): $3; the state directory was not changed" >&2
            ;;
        *)
            echo "tarnledger: restore failed: ${3:-the agent gave no answer}" >&2
            ;;
    esac
}

# SoftCenter's web API passes the answer back through http_response (from base.sh).
respond() {
    if type http_response > /dev/null 2>&1; then
        http_response "$1"
    else
        printf '%s\n' "$1"
    fi
}

usage() {
    echo "usage: $0 start|stop|restart|status | backup FILE | restore FILE [--replace]" >&2
    exit 2
}

case $1 in
    _supervise)
        private_dir && supervise
        exit 0
        ;;
    _expire)
        sleep "$BACKUP_TTL"
        remove_backup "$2"
        exit 0
        ;;
    _once)
        run_once
        exit 0
        ;;
    start | stop | restart)
        private_dir || exit 1
        lock 120 || exit 1
        rc=0
        case $1 in
            start) do_start || rc=1 ;;
            stop) do_stop; echo "tarnledger: stopped" ;;
            restart) do_stop; do_start || rc=1 ;;
        esac
        unlock
        exit "$rc"
        ;;
    status)
        private_dir || exit 1
        print_status
        exit 0
        ;;
    backup)
        [ $# -eq 2 ] && [ -n "$2" ] || usage
        if ! out=$(agent backup --dir "$STATE_DIR" "$2" 2>&1); then
            echo "tarnledger: no backup written: $out" >&2
            exit 1
        fi
        echo "tarnledger: backup of $(value_of ADDRESS "$out") (seq $(value_of SEQ "$out")) written to $2"
        echo "tarnledger: it holds the private key: keep it as safe as the router itself"
        exit 0
        ;;
    restore)
        [ -n "$2" ] || usage
        case $#:$3 in 2:) mode= ;; 3:--replace) mode=replace ;; *) usage ;; esac
        [ -f "$2" ] || { echo "tarnledger: no file $2" >&2; exit 1; }
        private_dir || exit 1
        lock 120 || exit 1
        out=$(restore_identity "$2" "$mode")
        error=
        read -r error < "$PRIVATE/restore.err"
        rm -f "$PRIVATE/restore.err"
        unlock
        restore_summary "$2" "$out" "$error"
        [ "$(value_of RESULT "$out")" = restored ]
        exit
        ;;
esac

# A web request: $1 is the request id, $2 what the page asks for.
is_number "$1" || usage
id=$1
private_dir || { respond error; exit 0; }
case $2 in
    restart)
        if lock 120; then
            do_stop
            if do_start > /dev/null 2>&1; then answer=$id; else answer=error; fi
            unlock
        else
            answer=busy
        fi
        respond "$answer"
        ;;
    once)
        if enabled && apply_config; then
            detach once
            respond "$id"
        else
            respond error
        fi
        ;;
    status)
        respond "$(service_state) $(clock_state)"
        ;;
    check)
        listen=$5
        [ -n "$listen" ] || listen=$(default_listen)
        beacon=0
        [ "$4" != 1 ] || beacon=1
        if verdict=$(agent config --check 1 "--label=$3" --beacon "$beacon" "--listen=$listen" 2> /dev/null) &&
            [ -n "$verdict" ]; then
            respond "$verdict"
        else
            respond error
        fi
        ;;
    backup)
        if lock 30; then
            answer=$(backup_for_page)
            unlock
        else
            answer=busy
        fi
        respond "$answer"
        ;;
    backup_done)
        if remove_backup "$3"; then respond "$id"; else respond error; fi
        ;;
    restore)
        respond "$(restore_upload "$3" "$4")"
        ;;
    *)
        respond error
        ;;
esac
exit 0
