#!/bin/sh
# Service script of the TARN ledger add-on.
#
#   tarn_ledger_config.sh start|stop|restart|status
#   tarn_ledger_config.sh <request id> restart|once|status     (SoftCenter's web API)
#
# Settings come from SoftCenter's key-value store (dbus); the status page saves them there
# before it calls this script. Every setting reaches the agent as one argument of its own:
# nothing here is ever evaluated, sourced or pasted into a command line.

[ -f "${KSROOT:-/koolshare}/scripts/base.sh" ] && . "${KSROOT:-/koolshare}/scripts/base.sh"

KSROOT=${KSROOT:-/koolshare}
PATH=$PATH:$KSROOT/bin:/usr/sbin:/usr/bin:/sbin:/bin
TARN_TMP=${TARN_TMP:-/tmp}
STATE_DIR=${TARN_STATE_DIR:-/jffs/tarn_ledger}
AGENT=$KSROOT/bin/tarn-ledger
PUBLIC_STATUS=$TARN_TMP/upload/tarn_ledger_status.json
LOG=$TARN_TMP/tarn_ledger.log
LOG_MAX=${TARN_LOG_MAX:-65536}
SUPERVISOR_PID=$TARN_TMP/tarn_ledger_supervisor.pid
FIFO=$TARN_TMP/tarn_ledger.fifo
LOCK=$TARN_TMP/tarn_ledger.lock
RESTART_MIN=${TARN_RESTART_DELAY:-5}
RESTART_MAX=300
STOP_WAIT=50            # a stopping agent first finishes its cycle: two requests of 20 s at most
BEACON_PORT=8765

stamp() { date '+%Y/%m/%d %H:%M:%S'; }

# The log lives in RAM: it is cut over to LOG.1 once it passes LOG_MAX bytes.
rotate_log() {
    size=$(wc -c < "$LOG" 2>/dev/null) || return 0
    [ "$((size + 0))" -gt "$LOG_MAX" ] && mv -f "$LOG" "$LOG.1"
    return 0
}

note() {
    printf '%s tarn_ledger_config: %s\n' "$(stamp)" "$*" >> "$LOG"
    rotate_log
}

# Copies the agent's output into the log, a line at a time.
log_writer() {
    size=$(wc -c < "$LOG" 2>/dev/null) || size=0
    size=$((size + 0))
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s\n' "$line" >> "$LOG"
        size=$((size + ${#line} + 1))
        if [ "$size" -gt "$LOG_MAX" ]; then
            rotate_log
            size=$(wc -c < "$LOG" 2>/dev/null) || size=0
            size=$((size + 0))
        fi
    done
}

is_number() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    return 0
}

read_pid() {
    pid=
    [ -r "$1" ] && read -r pid < "$1"
    is_number "$pid" && [ "$pid" -gt 0 ] && printf '%s\n' "$pid"
}

# True when the process exists, is not a zombie and its command line holds the text.
alive_as() {
    is_number "$1" || return 1
    [ -r "/proc/$1/stat" ] || return 1
    read -r _ _ state _ < "/proc/$1/stat" 2>/dev/null || return 1
    [ "$state" != Z ] || return 1
    tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -q -F -e "$2"
}

short_sleep() { sleep 0.2 2>/dev/null || sleep 1; }

# Waits up to $2 seconds for the process to end.
wait_gone() {
    deadline=$(($(date +%s) + $2))
    while alive_as "$1" "$3"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        short_sleep
    done
    return 0
}

# Sends SIGTERM and waits; SIGKILL only when the process outlives STOP_WAIT.
end_process() {
    kill -TERM "$1" 2>/dev/null
    if ! wait_gone "$1" "$STOP_WAIT" "$2"; then
        note "process $1 ignored SIGTERM for ${STOP_WAIT}s, killing it"
        kill -KILL "$1" 2>/dev/null
        wait_gone "$1" 5 "$2"
    fi
}

lock() {
    tries=0
    until mkdir "$LOCK" 2>/dev/null; do
        holder=$(read_pid "$LOCK/pid")
        if [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null; then
            rm -rf "$LOCK"
            continue
        fi
        tries=$((tries + 1))
        [ "$tries" -lt 120 ] || { note "another start or stop is still busy"; return 1; }
        sleep 1
    done
    echo $$ > "$LOCK/pid"
}

unlock() { rm -rf "$LOCK"; }

supervisor_pid() {
    pid=$(read_pid "$SUPERVISOR_PID")
    alive_as "$pid" tarn_ledger_config.sh && printf '%s\n' "$pid"
}

enabled() { [ "$(dbus get tarn_ledger_enable)" = 1 ]; }

# Writes the agent's configuration from the stored settings and makes the key if there is none.
apply_config() {
    mkdir -p "$TARN_TMP/upload"
    if [ ! -f "$STATE_DIR/key.json" ]; then
        if ! out=$("$AGENT" init --dir "$STATE_DIR" 2>&1); then
            note "init failed: $out"
            return 1
        fi
        note "new agent identity $out"
    fi
    label=$(dbus get tarn_ledger_label)
    beacon=0
    [ "$(dbus get tarn_ledger_beacon)" = 1 ] && beacon=1
    listen=$(dbus get tarn_ledger_listen)
    [ -n "$listen" ] || listen="$(nvram get lan_ipaddr):$BEACON_PORT"
    if ! out=$("$AGENT" config --dir "$STATE_DIR" "--label=$label" --beacon "$beacon" \
            "--listen=$listen" "--public-status=$PUBLIC_STATUS" 2>&1); then
        note "config failed: $out"
        return 1
    fi
    return 0
}

# Runs in its own process (see launch): keeps "tarn-ledger run" alive until SIGTERM.
supervise() {
    stopping=
    current=
    trap 'stopping=1; [ -z "$current" ] || kill -TERM "$current" 2>/dev/null' TERM
    trap '' HUP INT
    echo $$ > "$SUPERVISOR_PID"
    delay=$RESTART_MIN
    while [ -z "$stopping" ]; do
        rm -f "$FIFO"
        if ! mkfifo -m 600 "$FIFO"; then
            note "cannot create $FIFO"
            break
        fi
        log_writer < "$FIFO" &
        writer=$!
        began=$(date +%s)
        "$AGENT" run --dir "$STATE_DIR" > "$FIFO" 2>&1 < /dev/null &
        current=$!
        [ -z "$stopping" ] || kill -TERM "$current" 2>/dev/null
        wait "$current"
        status=$?
        # A trapped SIGTERM ends the first wait early; the second one waits for the agent.
        [ -z "$stopping" ] || { wait "$current"; status=$?; }
        current=
        wait "$writer"
        rm -f "$FIFO"
        [ -z "$stopping" ] || break
        [ $(($(date +%s) - began)) -lt 60 ] || delay=$RESTART_MIN
        note "agent exited with status $status, restarting in ${delay}s"
        sleep "$delay" &
        current=$!
        wait "$current"
        current=
        delay=$((delay * 2))
        [ "$delay" -le "$RESTART_MAX" ] || delay=$RESTART_MAX
    done
    [ "$(read_pid "$SUPERVISOR_PID")" != $$ ] || rm -f "$SUPERVISOR_PID"
    note "agent stopped"
}

# The supervisor runs in a session of its own, detached from whoever started it (the web
# server, a terminal); it writes its own pid file.
launch() {
    rm -f "$SUPERVISOR_PID"
    if command -v setsid > /dev/null 2>&1; then
        setsid sh "$0" _supervise < /dev/null > /dev/null 2>&1 &
    else
        sh "$0" _supervise < /dev/null > /dev/null 2>&1 &
    fi
    deadline=$(($(date +%s) + 10))
    until [ -n "$(supervisor_pid)" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { note "the supervisor did not start"; return 1; }
        short_sleep
    done
    note "agent started (supervisor $(supervisor_pid))"
}

# Agents this script did not start, or whose supervisor was killed.
stop_strays() {
    for file in "$STATE_DIR/pid" "$TARN_TMP/tarn_ledger.pid"; do
        pid=$(read_pid "$file")
        alive_as "$pid" "tarn-ledger run" && end_process "$pid" "tarn-ledger run"
    done
    return 0
}

do_stop() {
    pid=$(supervisor_pid)
    if [ -n "$pid" ]; then
        end_process "$pid" tarn_ledger_config.sh
    fi
    rm -f "$SUPERVISOR_PID"
    stop_strays
}

do_start() {
    if [ -n "$(supervisor_pid)" ]; then
        echo "tarn_ledger: already running"
        return 0
    fi
    if ! enabled; then
        echo "tarn_ledger: disabled"
        return 0
    fi
    stop_strays
    apply_config || { echo "tarn_ledger: could not configure the agent, see $LOG" >&2; return 1; }
    launch || { echo "tarn_ledger: could not start the agent, see $LOG" >&2; return 1; }
    echo "tarn_ledger: started"
}

# Asks for a cycle now: the running daemon does it, or a single run when none runs.
do_once() {
    enabled || return 1
    apply_config || return 1
    "$AGENT" once --dir "$STATE_DIR" < /dev/null >> "$LOG" 2>&1 &
    return 0
}

service_state() {
    if ! enabled; then
        echo disabled
    elif [ -n "$(supervisor_pid)" ]; then
        echo running
    else
        echo stopped
    fi
}

# status.env holds KEY=value lines written by the agent; read as data, never run.
read_status_env() {
    st_address='' st_registered='' st_last_ok='' st_last_http='' st_last_ms='' st_last_error='' st_seq='' st_beacon=''
    [ -r "$STATE_DIR/status.env" ] || return 1
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            ADDRESS=*) st_address=${line#ADDRESS=} ;;
            REGISTERED=*) st_registered=${line#REGISTERED=} ;;
            LAST_OK=*) st_last_ok=${line#LAST_OK=} ;;
            LAST_HTTP=*) st_last_http=${line#LAST_HTTP=} ;;
            LAST_MS=*) st_last_ms=${line#LAST_MS=} ;;
            LAST_ERROR=*) st_last_error=${line#LAST_ERROR=} ;;
            SEQ=*) st_seq=${line#SEQ=} ;;
            BEACON=*) st_beacon=${line#BEACON=} ;;
        esac
    done < "$STATE_DIR/status.env"
    return 0
}

valid_address() {
    [ "${#1}" -eq 42 ] || return 1
    case $1 in 0x*) ;; *) return 1 ;; esac
    case ${1#0x} in *[!0-9a-fA-F]*) return 1 ;; esac
    return 0
}

agent_address() {
    read_status_env && valid_address "$st_address" && { printf '%s\n' "$st_address"; return 0; }
    addr=
    [ -r "$STATE_DIR/address.txt" ] && read -r addr < "$STATE_DIR/address.txt"
    valid_address "$addr" && printf '%s\n' "$addr"
}

yes_no() { if [ "$1" = 1 ]; then echo yes; else echo no; fi; }

print_status() {
    printf 'service: %s\n' "$(service_state)"
    if ! read_status_env; then
        printf 'address: %s\n' "$(agent_address)"
        echo "last heartbeat: none yet"
        return 0
    fi
    printf 'address: %s\n' "$st_address"
    printf 'registered: %s\n' "$(yes_no "$st_registered")"
    if is_number "$st_last_ms" && [ "${#st_last_ms}" -gt 3 ]; then
        secs=${st_last_ms%???}
        when=$(date -d "@$secs" '+%Y/%m/%d %H:%M:%S' 2>/dev/null) || when=$st_last_ms
        printf 'last heartbeat: %s (%s minutes ago)\n' "$when" "$((($(date +%s) - secs) / 60))"
    else
        echo "last heartbeat: none yet"
    fi
    printf 'last heartbeat accepted: %s\n' "$(yes_no "$st_last_ok")"
    printf 'last http status: %s\n' "$st_last_http"
    printf 'last error: %s\n' "$st_last_error"
    printf 'seq: %s\n' "$st_seq"
    printf 'beacon: %s\n' "$st_beacon"
}

# SoftCenter's web API passes the answer back through http_response (from base.sh).
respond() {
    if command -v http_response > /dev/null 2>&1; then
        http_response "$1"
    else
        printf '%s\n' "$1"
    fi
}

usage() {
    echo "usage: $0 start|stop|restart|status" >&2
    exit 2
}

case $1 in
    _supervise)
        supervise
        exit 0
        ;;
    start | stop | restart)
        lock || exit 1
        rc=0
        case $1 in
            start) do_start || rc=1 ;;
            stop) do_stop; echo "tarn_ledger: stopped" ;;
            restart) do_stop; do_start || rc=1 ;;
        esac
        unlock
        exit "$rc"
        ;;
    status)
        print_status
        exit 0
        ;;
esac

# A web request: $1 is the request id, $2 what the page asks for.
is_number "$1" || usage
id=$1
case $2 in
    restart)
        if lock; then
            do_stop
            if do_start > /dev/null 2>&1; then answer=$id; else answer=error; fi
            unlock
        else
            answer=busy
        fi
        respond "$answer"
        ;;
    once)
        if do_once; then respond "$id"; else respond error; fi
        ;;
    status)
        respond "$(service_state) $(agent_address)"
        ;;
    *)
        respond error
        ;;
esac
exit 0
