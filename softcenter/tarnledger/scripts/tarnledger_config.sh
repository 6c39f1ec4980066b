#!/bin/sh
# Service script of the TARN ledger add-on (SoftCenter module "tarnledger").
#
#   tarnledger_config.sh start|stop|restart|status
#   tarnledger_config.sh backup FILE               the identity, as an archive, into FILE
#   tarnledger_config.sh restore FILE [--replace]  an identity back from such an archive
#   tarnledger_config.sh <request id> ACTION ...   SoftCenter's web API (see the end)
#
# Settings come from SoftCenter's key-value store (dbus); the page saves them there before it
# calls this script. Every setting reaches the agent as one argument of its own: nothing here
# is ever evaluated, sourced or pasted into a command line. The agent's own files stay where
# the agent keeps them (/jffs/tarn_ledger); what the page needs besides the agent's status files
# (the log, the times of the last and next attempts) is written under /tmp/upload, which the
# router's web server serves at /_temp/.

[ -f "${KSROOT:-/koolshare}/scripts/base.sh" ] && . "${KSROOT:-/koolshare}/scripts/base.sh"

KSROOT=${KSROOT:-/koolshare}
PATH=$PATH:$KSROOT/bin:/usr/sbin:/usr/bin:/sbin:/bin
TARN_TMP=${TARN_TMP:-/tmp}
STATE_DIR=${TARN_STATE_DIR:-/jffs/tarn_ledger}
AGENT=$KSROOT/bin/tarn-ledger
UPLOAD=$TARN_TMP/upload
PUBLIC_STATUS=$UPLOAD/tarnledger_status.json
LOG=$UPLOAD/tarnledger_log.txt
LOG_MAX=${TARN_LOG_MAX:-65536}
CYCLE_JSON=$UPLOAD/tarnledger_cycle.json
CYCLE_ENV=$TARN_TMP/tarnledger_cycle.env
SUPERVISOR_PID=$TARN_TMP/tarnledger_supervisor.pid
FIFO=$TARN_TMP/tarnledger.fifo
LOCK=$TARN_TMP/tarnledger.lock
CLOCK_CHECKED=$TARN_TMP/tarnledger_clock_checked
CLOCK_WAITING=$TARN_TMP/tarnledger_clock_waiting
CLOCK_WAIT=${TARN_CLOCK_WAIT:-120}
BACKUP_TTL=${TARN_BACKUP_TTL:-120}
RESTART_MIN=${TARN_RESTART_DELAY:-5}
RESTART_MAX=300
STOP_WAIT=50            # a stopping agent first finishes its cycle: two requests of 20 s at most
INTERVAL=300            # the agent's fixed interval between the end of one cycle and the next
BEACON_PORT=8765
BACKUP_META=tarnledger-backup.txt
ARCHIVE_MAX=65536       # bytes of a backup archive, compressed
TAR_MAX=262144          # bytes of a backup archive, uncompressed

# The agent, run directly on the router; the tests may put an emulator in front of it.
agent() { $TARN_AGENT_WRAPPER "$AGENT" "$@"; }

# A router that reaches the internet only through a proxy names it in dbus; the agent takes it
# from HTTPS_PROXY, as every program does.
use_proxy() {
    proxy=$(dbus get tarnledger_proxy)
    [ -z "$proxy" ] || export HTTPS_PROXY="$proxy"
}

stamp() { date '+%Y/%m/%d %H:%M:%S'; }
now_ms() { printf '%s000\n' "$(date +%s)"; }

# The log lives in RAM: it is cut over to LOG.1 once it passes LOG_MAX bytes.
rotate_log() {
    size=$(wc -c < "$LOG" 2>/dev/null) || return 0
    [ "$((size + 0))" -gt "$LOG_MAX" ] && mv -f "$LOG" "$LOG.1"
    return 0
}

note() {
    mkdir -p "$UPLOAD"
    printf '%s tarnledger: %s\n' "$(stamp)" "$*" >> "$LOG"
    rotate_log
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
        [ "$tries" -lt "${1:-120}" ] || { note "another start, stop or restore is still busy"; return 1; }
        sleep 1
    done
    echo $$ > "$LOCK/pid"
}

unlock() { rm -rf "$LOCK"; }

supervisor_pid() {
    pid=$(read_pid "$SUPERVISOR_PID")
    alive_as "$pid" tarnledger_config.sh && printf '%s\n' "$pid"
}

enabled() { [ "$(dbus get tarnledger_enable)" = 1 ]; }

valid_address() {
    [ "${#1}" -eq 42 ] || return 1
    case $1 in 0x*) ;; *) return 1 ;; esac
    case ${1#0x} in *[!0-9a-fA-F]*) return 1 ;; esac
    return 0
}

# The first line of a file, if it is an address.
address_in() {
    addr=
    [ -f "$1" ] && [ ! -L "$1" ] && read -r addr < "$1"
    valid_address "$addr" && printf '%s\n' "$addr"
}

# The sequence counter's value as the agent reads it: digits between white space, else 0.
seq_in() {
    value=
    [ -f "$1" ] && [ ! -L "$1" ] && value=$(tr -d ' \t\r\n' < "$1" 2>/dev/null)
    value=${value#+}
    case $value in '' | *[!0-9]*) echo 0; return 0 ;; esac
    while [ "${#value}" -gt 1 ] && [ "${value#0}" != "$value" ]; do value=${value#0}; done
    [ "${#value}" -le 19 ] || { echo 0; return 0; }
    printf '%s\n' "$value"
}

# The larger of two decimal numbers without leading zeros, compared as text: the shell's
# arithmetic may be 32 bits wide on the router.
larger() {
    if [ "${#1}" -ne "${#2}" ]; then
        if [ "${#1}" -gt "${#2}" ]; then echo "$1"; else echo "$2"; fi
    elif [ "$(printf '%s\n%s\n' "$1" "$2" | LC_ALL=C sort | tail -n 1)" = "$1" ]; then
        echo "$1"
    else
        echo "$2"
    fi
}

# Text for a JSON string: backslash and quote escaped, control characters dropped.
json_text() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g' | tr -d '\000-\037'; }

# --- What the page shows beside the agent's status files ------------------------------------
# rec_* hold the times of the last accepted heartbeat, of the last attempt and its result, and
# of the next attempt, derived from the agent's log lines. They are kept as KEY=value lines in
# CYCLE_ENV (read back as data, never run) and shown to the page as CYCLE_JSON. Times are in
# milliseconds since 1970, 0 when unknown. Only one process writes them at a time: the
# supervisor while no agent runs, the log writer while one does.

record_reset() {
    rec_clock=ok rec_started=0 rec_ok=0 rec_attempt=0 rec_type='' rec_http=0 rec_attempt_ok=0 rec_text='' rec_next=0
}

record_load() {
    record_reset
    if [ -r "$CYCLE_ENV" ]; then
        while IFS= read -r line || [ -n "$line" ]; do
            case $line in
                CLOCK=*) rec_clock=${line#*=} ;;
                STARTED=*) rec_started=${line#*=} ;;
                LAST_OK=*) rec_ok=${line#*=} ;;
                ATTEMPT=*) rec_attempt=${line#*=} ;;
                TYPE=*) rec_type=${line#*=} ;;
                HTTP=*) rec_http=${line#*=} ;;
                ATTEMPT_OK=*) rec_attempt_ok=${line#*=} ;;
                TEXT=*) rec_text=${line#*=} ;;
                NEXT=*) rec_next=${line#*=} ;;
            esac
        done < "$CYCLE_ENV"
        return 0
    fi
    # First start since boot: what the agent published before, and the time of the last
    # accepted heartbeat kept in dbus when heartbeats began to fail.
    read_status_env || return 0
    valid_address "$st_address" || return 0
    if [ "$st_last_ok" = 1 ] && is_number "$st_last_ms" && [ "$st_last_ms" != 0 ]; then
        rec_ok=$st_last_ms rec_attempt=$st_last_ms rec_type=heartbeat rec_attempt_ok=1
        rec_http=$st_last_http
    else
        kept=$(dbus get tarnledger_last_ok)
        if [ "${kept#* }" = "$st_address" ] && is_number "${kept%% *}"; then
            rec_ok=${kept%% *}
        fi
    fi
}

record_save() {
    mkdir -p "$UPLOAD"
    for v in "$rec_started" "$rec_ok" "$rec_attempt" "$rec_http" "$rec_next"; do
        is_number "$v" || return 0
    done
    printf 'CLOCK=%s\nSTARTED=%s\nLAST_OK=%s\nATTEMPT=%s\nTYPE=%s\nHTTP=%s\nATTEMPT_OK=%s\nTEXT=%s\nNEXT=%s\n' \
        "$rec_clock" "$rec_started" "$rec_ok" "$rec_attempt" "$rec_type" "$rec_http" "$rec_attempt_ok" \
        "$rec_text" "$rec_next" > "$CYCLE_ENV.tmp" && mv -f "$CYCLE_ENV.tmp" "$CYCLE_ENV"
    ok=false
    [ "$rec_attempt_ok" = 1 ] && ok=true
    {
        printf '{\n  "module": "tarnledger",\n  "clock": "%s",\n  "startedMs": %s,\n' "$rec_clock" "$rec_started"
        printf '  "lastOkMs": %s,\n  "lastAttemptMs": %s,\n  "lastAttemptType": "%s",\n' "$rec_ok" "$rec_attempt" "$rec_type"
        printf '  "lastAttemptHttp": %s,\n  "lastAttemptOk": %s,\n' "$rec_http" "$ok"
        printf '  "lastAttemptText": "%s",\n  "nextMs": %s\n}\n' "$(json_text "$rec_text")" "$rec_next"
    } > "$CYCLE_JSON.tmp" && chmod 644 "$CYCLE_JSON.tmp" && mv -f "$CYCLE_JSON.tmp" "$CYCLE_JSON"
}

record_clear() { rm -f "$CYCLE_ENV" "$CYCLE_JSON"; }

# One request's log line, "register|heartbeat http=N seq=S" when accepted, otherwise
# "register|heartbeat http=N TEXT".
record_attempt() {
    kind=${1%% http=*}
    rest=${1#* http=}
    code=${rest%% *}
    is_number "$code" || return 0
    text=${rest#"$code"}
    text=${text# }
    accepted=0
    case $text in seq=*) is_number "${text#seq=}" && accepted=1 ;; esac
    # An accepted registration is followed by the heartbeat of the same cycle.
    [ "$kind" = register ] && [ "$accepted" = 1 ] && return 0
    ms=$(now_ms)
    if [ "$accepted" = 1 ]; then
        rec_ok=$ms
        text=
        # Started before the clock was set: moot once it is.
        [ "$rec_clock" != late ] || [ "$(nvram get ntp_ready)" != 1 ] || rec_clock=ok
    elif [ "$rec_attempt_ok" = 1 ] && [ "$rec_ok" != 0 ] && [ -n "$log_address" ]; then
        # Heartbeats begin to fail: keep the last good one's time across a reboot.
        dbus set "tarnledger_last_ok=$rec_ok $log_address"
    fi
    rec_attempt=$ms rec_type=$kind rec_http=$code rec_attempt_ok=$accepted rec_text=$text
    rec_next=$(($(date +%s) + INTERVAL))000
    record_save
}

# Follows the agent's log lines (date, time, message).
record_line() {
    msg=${1#* }
    msg=${msg#* }
    case $msg in
        "tarn_ledger "*" start")
            rec_started=$(now_ms) rec_next=$rec_started
            record_save
            ;;
        stop)
            rec_next=0
            record_save
            ;;
        "register http="* | "heartbeat http="*)
            record_attempt "$msg"
            ;;
        "cycle "*)
            rec_attempt=$(now_ms) rec_type=cycle rec_http=0 rec_attempt_ok=0 rec_text=${msg#cycle }
            rec_next=$(($(date +%s) + INTERVAL))000
            record_save
            ;;
    esac
}

# Copies the agent's output into the log, a line at a time, and follows its cycles.
log_writer() {
    record_load
    log_address=$(agent_address)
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
        record_line "$line"
    done
}

# --- Configuration, start and stop ---------------------------------------------------------

# Writes the agent's configuration from the stored settings and makes the key if there is none.
apply_config() {
    mkdir -p "$UPLOAD"
    finish_restore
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
    [ -n "$listen" ] || listen="$(nvram get lan_ipaddr):$BEACON_PORT"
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

# The first cycle after boot waits for the router's clock, so that the first payloads carry
# the right time. Checked once per boot (/tmp is empty after a reboot).
wait_for_clock() {
    [ -f "$CLOCK_CHECKED" ] && return 0
    if [ "$(nvram get ntp_ready)" != 1 ]; then
        note "waiting up to ${CLOCK_WAIT}s for the router's clock (nvram ntp_ready)"
        : > "$CLOCK_WAITING"
        record_load
        rec_clock=waiting rec_next=0
        record_save
        # Counted in sleeps, not by the clock: the clock jumps when it is set.
        waited=0
        while [ -z "$stopping" ] && [ "$waited" -lt "$CLOCK_WAIT" ] && [ "$(nvram get ntp_ready)" != 1 ]; do
            sleep 1 &
            current=$!
            wait "$current"
            current=
            waited=$((waited + 1))
        done
        rm -f "$CLOCK_WAITING"
        [ -z "$stopping" ] || return 0
        record_load
        if [ "$(nvram get ntp_ready)" = 1 ]; then
            note "the router's clock is set (after ${waited}s)"
            rec_clock=ok
        else
            note "the router's clock is still not set after ${CLOCK_WAIT}s (ntp_ready is not 1); starting anyway, the first payloads may carry a wrong time"
            rec_clock=late
        fi
        record_save
    fi
    : > "$CLOCK_CHECKED"
}

# Runs in its own process (see launch): keeps "tarn-ledger run" alive until SIGTERM.
supervise() {
    stopping=
    current=
    trap 'stopping=1; [ -z "$current" ] || kill -TERM "$current" 2>/dev/null' TERM
    trap '' HUP INT
    echo $$ > "$SUPERVISOR_PID"
    use_proxy
    wait_for_clock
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
        $TARN_AGENT_WRAPPER "$AGENT" run --dir "$STATE_DIR" > "$FIFO" 2>&1 < /dev/null &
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
    rm -f "$CLOCK_WAITING"
    record_load
    rec_next=0
    record_save
    [ "$(read_pid "$SUPERVISOR_PID")" != $$ ] || rm -f "$SUPERVISOR_PID"
    note "agent stopped"
}

# Runs a command in a session of its own, detached from whoever started this script (the web
# server, a terminal, the boot hook).
detach() {
    if command -v setsid > /dev/null 2>&1; then
        setsid sh "$0" "$@" < /dev/null > /dev/null 2>&1 &
    else
        sh "$0" "$@" < /dev/null > /dev/null 2>&1 &
    fi
}

launch() {
    rm -f "$SUPERVISOR_PID"
    detach _supervise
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
        end_process "$pid" tarnledger_config.sh
    fi
    rm -f "$SUPERVISOR_PID" "$CLOCK_WAITING"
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
    stop_strays
    apply_config || { echo "tarnledger: could not configure the agent, see $LOG" >&2; return 1; }
    launch || { echo "tarnledger: could not start the agent, see $LOG" >&2; return 1; }
    echo "tarnledger: started"
}

# Asks for a cycle now: the running daemon does it, or a single run when none runs.
do_once() {
    enabled || return 1
    apply_config || return 1
    use_proxy
    agent once --dir "$STATE_DIR" < /dev/null >> "$LOG" 2>&1 &
    return 0
}

service_state() {
    if ! enabled; then
        echo disabled
    elif [ -n "$(supervisor_pid)" ]; then
        if [ -f "$CLOCK_WAITING" ]; then echo clock; else echo running; fi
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

agent_address() {
    read_status_env && valid_address "$st_address" && { printf '%s\n' "$st_address"; return 0; }
    address_in "$STATE_DIR/address.txt"
}

yes_no() { if [ "$1" = 1 ]; then echo yes; else echo no; fi; }

# A time in milliseconds as local date and time, and how long ago.
show_time() {
    is_number "$1" && [ "${#1}" -gt 3 ] && [ "$1" != 0 ] || { echo "${2:-none}"; return 0; }
    secs=${1%???}
    when=$(date -d "@$secs" '+%Y/%m/%d %H:%M:%S' 2>/dev/null) || when=$1
    printf '%s (%s minutes ago)\n' "$when" "$((($(date +%s) - secs) / 60))"
}

print_status() {
    printf 'service: %s\n' "$(service_state)"
    record_load
    if ! read_status_env; then
        printf 'address: %s\n' "$(agent_address)"
        echo "last heartbeat: none yet"
        return 0
    fi
    printf 'address: %s\n' "$st_address"
    printf 'registered: %s\n' "$(yes_no "$st_registered")"
    printf 'last accepted heartbeat: %s\n' "$(show_time "$rec_ok")"
    printf 'last heartbeat: %s\n' "$(show_time "$st_last_ms" "none yet")"
    printf 'last heartbeat accepted: %s\n' "$(yes_no "$st_last_ok")"
    printf 'last http status: %s\n' "$st_last_http"
    printf 'last error: %s\n' "$st_last_error"
    printf 'seq: %s\n' "$st_seq"
    printf 'beacon: %s\n' "$st_beacon"
}

# --- Backup and restore of the identity ----------------------------------------------------
# A backup is a gzip-compressed tar archive of plain files: key.json, key.pass, address.txt,
# seq, config.json (when there is one) and BACKUP_META, KEY=value lines saying when it was
# taken, whose it is and how far its counter had come. It holds the private key.

random_hex() {
    hex=$(od -An -N8 -tx1 /dev/urandom 2>/dev/null | tr -d ' \n')
    [ -n "$hex" ] || hex=$$$(date +%s)
    printf '%s\n' "$hex"
}

# A new directory only this process can use.
private_dir() {
    dir=$TARN_TMP/tarnledger_$1.$$
    rm -rf "$dir"
    mkdir -m 700 "$dir" || return 1
    printf '%s\n' "$dir"
}

# Writes the backup archive of the state directory to $1; sets answer and taken.
make_backup() {
    answer=error
    address=$(address_in "$STATE_DIR/address.txt")
    if [ -z "$address" ] || [ ! -f "$STATE_DIR/key.json" ] || [ ! -f "$STATE_DIR/key.pass" ]; then
        answer=nokey
        return 1
    fi
    work=$(private_dir backup) || return 1
    mkdir -m 700 "$work/files" || { rm -rf "$work"; return 1; }
    names="key.json key.pass address.txt seq $BACKUP_META"
    seq=$(seq_in "$STATE_DIR/seq")
    taken=$(now_ms)
    version=$(dbus get softcenter_module_tarnledger_version)
    if cp "$STATE_DIR/key.json" "$STATE_DIR/key.pass" "$STATE_DIR/address.txt" "$work/files/" &&
        printf '%s\n' "$seq" > "$work/files/seq" &&
        printf 'FORMAT=1\nTAKEN_MS=%s\nADDRESS=%s\nSEQ=%s\nVERSION=%s\n' "$taken" "$address" "$seq" \
            "$version" > "$work/files/$BACKUP_META"; then
        if [ -f "$STATE_DIR/config.json" ]; then
            cp "$STATE_DIR/config.json" "$work/files/" && names="$names config.json"
        fi
        chmod 600 "$work/files/"* && chmod 644 "$work/files/address.txt" "$work/files/$BACKUP_META" &&
            (cd "$work/files" && tar -czf "$work/backup.tar.gz" $names) &&
            chmod 600 "$work/backup.tar.gz" && mv -f "$work/backup.tar.gz" "$1" && answer=ok
    fi
    rm -rf "$work"
    [ "$answer" = ok ] || return 1
    dbus set "tarnledger_backup_ms=$taken"
    note "identity backup of $address taken (seq $seq); the archive holds the private key"
    return 0
}

# Checks an archive before anything is unpacked; sets answer to the reason on refusal and
# leaves the files in $work/files.
check_archive() {
    size=$(wc -c < "$1" 2>/dev/null) || size=0
    [ "$((size + 0))" -gt 0 ] || { answer=notbackup; return 1; }
    [ "$size" -le "$ARCHIVE_MAX" ] || { answer=toolarge; return 1; }
    if ! gunzip -c < "$1" 2>/dev/null | head -c "$((TAR_MAX + 1))" > "$work/archive.tar"; then
        answer=notbackup
        return 1
    fi
    size=$(wc -c < "$work/archive.tar")
    [ "$((size + 0))" -le "$TAR_MAX" ] || { answer=toolarge; return 1; }
    [ "$((size + 0))" -gt 0 ] || { answer=notbackup; return 1; }
    tar -tf "$work/archive.tar" > "$work/names" 2>/dev/null || { answer=notbackup; return 1; }
    tar -tvf "$work/archive.tar" > "$work/listing" 2>/dev/null || { answer=notbackup; return 1; }
    # Plain files with the names of a backup, each once: no directories, links, devices or
    # paths, so that unpacking cannot reach anything but the files it names.
    wanted=
    while IFS= read -r name || [ -n "$name" ]; do
        case $name in '' | .* | -* | *[!A-Za-z0-9._-]*) answer=unsafe; return 1 ;; esac
        case " key.json key.pass address.txt seq config.json $BACKUP_META " in
            *" $name "*) ;;
            *) answer=unsafe; return 1 ;;
        esac
        case " $wanted " in *" $name "*) answer=unsafe; return 1 ;; esac
        wanted="$wanted $name"
    done < "$work/names"
    lines=0
    while IFS= read -r entry || [ -n "$entry" ]; do
        lines=$((lines + 1))
        case $entry in
            -*) ;;
            *) answer=unsafe; return 1 ;;
        esac
        case $entry in *" -> "* | *" link to "*) answer=unsafe; return 1 ;; esac
    done < "$work/listing"
    [ "$lines" -eq "$(wc -l < "$work/names")" ] || { answer=unsafe; return 1; }
    for name in key.json key.pass address.txt seq "$BACKUP_META"; do
        case " $wanted " in *" $name "*) ;; *) answer=incomplete; return 1 ;; esac
    done
    mkdir -m 700 "$work/files" || return 1
    (umask 077 && tar -xf "$work/archive.tar" -C "$work/files" $wanted) 2>/dev/null || { answer=unsafe; return 1; }
    # What was unpacked is exactly what was listed, as plain files of a sane size.
    [ "$(ls -A "$work/files" | LC_ALL=C sort | tr '\n' ' ')" = \
        "$(printf '%s\n' $wanted | LC_ALL=C sort | tr '\n' ' ')" ] || { answer=unsafe; return 1; }
    for name in $wanted; do
        f=$work/files/$name
        [ -f "$f" ] && [ ! -L "$f" ] || { answer=unsafe; return 1; }
        links=$(ls -ln "$f" | awk '{print $2}')
        [ "$links" = 1 ] || { answer=unsafe; return 1; }
        limit=1024
        case $name in key.json | config.json) limit=16384 ;; esac
        [ "$(wc -c < "$f")" -le "$limit" ] || { answer=toolarge; return 1; }
    done
    # The record of the backup itself, read as data.
    meta_taken= meta_address=
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            TAKEN_MS=*) meta_taken=${line#*=} ;;
            ADDRESS=*) meta_address=${line#*=} ;;
        esac
    done < "$work/files/$BACKUP_META"
    archive_address=$(address_in "$work/files/address.txt")
    [ -n "$archive_address" ] && [ "$meta_address" = "$archive_address" ] && is_number "$meta_taken" ||
        { answer=badfile; return 1; }
    archive_seq=$(tr -d ' \t\r\n' < "$work/files/seq")
    is_number "$archive_seq" && [ "${#archive_seq}" -le 19 ] || { answer=badfile; return 1; }
    archive_seq=$(seq_in "$work/files/seq")
    # The key must unlock with the archived passphrase and be the archived address's.
    mkdir -m 700 "$work/check" && cp "$work/files/key.json" "$work/files/key.pass" "$work/check/" || return 1
    unlocked=$(agent address --dir "$work/check" 2>/dev/null)
    rm -rf "$work/check"
    [ "$unlocked" = "$archive_address" ] || { answer=badkey; return 1; }
    return 0
}

# Moves the files that a restore staged in STATE_DIR/.restore into place. Also called before
# every start, so that a restore cut short after staging is completed, never left half done.
finish_restore() {
    staged=$STATE_DIR/.restore
    [ -d "$staged" ] || return 0
    if [ ! -f "$staged/ready" ]; then
        rm -rf "$staged"
        return 0
    fi
    if [ -f "$staged/new-identity" ]; then
        # What the agent published about the previous identity is not this one's.
        rm -f "$STATE_DIR/state.json" "$STATE_DIR/status.json" "$STATE_DIR/status.env" "$PUBLIC_STATUS"
        record_clear
        dbus remove tarnledger_last_ok
    fi
    for name in key.pass key.json address.txt seq config.json; do
        [ -f "$staged/$name" ] || continue
        mv -f "$staged/$name" "$STATE_DIR/$name" || return 1
    done
    rm -rf "$staged"
}

# Restores the identity from archive $1; $2 = replace allows replacing a different key. Sets
# answer: restored, confirm, busy or the reason for a refusal.
restore_backup() {
    answer=error
    work=$(private_dir restore) || return 1
    if ! check_archive "$1"; then
        rm -rf "$work"
        note "restore refused ($answer): the state directory was not changed"
        return 1
    fi
    present=
    if [ -f "$STATE_DIR/key.json" ]; then
        present=$(address_in "$STATE_DIR/address.txt")
        [ -n "$present" ] || present=unknown
    fi
    if [ -n "$present" ] && [ "$present" != "$archive_address" ] && [ "$2" != replace ]; then
        rm -rf "$work"
        answer="confirm $present $archive_address $meta_taken $archive_seq"
        return 1
    fi
    if ! lock 30; then
        rm -rf "$work"
        answer=busy
        return 1
    fi
    do_stop
    note "restoring the identity $archive_address from a backup taken at $meta_taken ms"
    seq=$(larger "$archive_seq" "$(seq_in "$STATE_DIR/seq")")
    staged=$STATE_DIR/.restore
    if mkdir -p "$STATE_DIR" && chmod 700 "$STATE_DIR" && rm -rf "$staged" && mkdir -m 700 "$staged" &&
        keep_replaced "$present" && stage_files; then
        finish_restore && answer="restored $archive_address $meta_taken $seq"
    fi
    rm -rf "$work"
    if [ "${answer%% *}" = restored ]; then
        dbus set "tarnledger_restored_ms=$meta_taken"
        # The label travels with the identity (the agent's JSON escapes <, > and &).
        label=$(sed -n 's/^ *"label": "\(.*\)",\{0,1\}$/\1/p' "$STATE_DIR/config.json" 2>/dev/null | head -n 1 |
            sed 's/\\u003c/</g; s/\\u003e/>/g; s/\\u0026/\&/g')
        [ -z "$label" ] || dbus set "tarnledger_label=$label"
        note "identity $archive_address restored (seq $seq)"
    else
        rm -rf "$staged"
        note "restore failed: the state directory was not changed"
    fi
    do_start > /dev/null 2>&1
    unlock
    [ "${answer%% *}" = restored ]
}

# A different identity is replaced only with a copy of it kept in the state directory.
keep_replaced() {
    [ -n "$1" ] && [ "$1" != "$archive_address" ] || return 0
    : > "$staged/new-identity" || return 1
    kept=$STATE_DIR/replaced-$(date +%Y%m%d-%H%M%S)-$$
    mkdir -m 700 "$kept" || return 1
    for name in key.json key.pass address.txt seq config.json state.json; do
        [ -f "$STATE_DIR/$name" ] || continue
        cp -p "$STATE_DIR/$name" "$kept/" || return 1
    done
    note "the previous identity $1 is kept in $kept"
}

stage_files() {
    [ -n "$present" ] || : > "$staged/new-identity" || return 1
    for name in key.json key.pass address.txt config.json; do
        [ -f "$work/files/$name" ] || continue
        cat "$work/files/$name" > "$staged/$name" || return 1
    done
    printf '%s\n' "$seq" > "$staged/seq" || return 1
    chmod 600 "$staged/key.json" "$staged/key.pass" "$staged/seq" || return 1
    chmod 644 "$staged/address.txt" || return 1
    [ ! -f "$staged/config.json" ] || chmod 600 "$staged/config.json" || return 1
    : > "$staged/ready.tmp" && mv "$staged/ready.tmp" "$staged/ready"
}

# The page's upload: a base64 text of at most ARCHIVE_MAX bytes.
restore_upload() {
    answer=error
    [ "${#1}" -le $((ARCHIVE_MAX * 4 / 3 + 8)) ] || { answer=toolarge; return 1; }
    upload=$(private_dir upload) || return 1
    if ! printf '%s' "$1" | base64 -d > "$upload/archive" 2>/dev/null; then
        printf '%s' "$1" | openssl base64 -d -A > "$upload/archive" 2>/dev/null || { rm -rf "$upload"; answer=notbackup; return 1; }
    fi
    restore_backup "$upload/archive" "$2"
    rc=$?
    rm -rf "$upload"
    return "$rc"
}

# A backup for the page: served once from UPLOAD, removed after the download or BACKUP_TTL.
backup_for_page() {
    mkdir -p "$UPLOAD"
    umask 077
    rm -f "$UPLOAD"/tarnledger_backup_*.tar.gz
    name=tarnledger_backup_$(random_hex).tar.gz
    make_backup "$UPLOAD/$name" || return 1
    detach _expire "$name"
    answer="ok $name $taken"
}

# Removes a served backup; only names this script hands out.
remove_backup() {
    case $1 in
        tarnledger_backup_*.tar.gz) ;;
        *) return 1 ;;
    esac
    case ${1#tarnledger_backup_} in *[!0-9a-f]*.tar.gz | */*) return 1 ;; esac
    rm -f "$UPLOAD/$1"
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
    echo "usage: $0 start|stop|restart|status | backup FILE | restore FILE [--replace]" >&2
    exit 2
}

case $1 in
    _supervise)
        supervise
        exit 0
        ;;
    _expire)
        sleep "$BACKUP_TTL"
        remove_backup "$2"
        exit 0
        ;;
    start | stop | restart)
        lock || exit 1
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
        print_status
        exit 0
        ;;
    backup)
        [ -n "$2" ] || usage
        umask 077
        if make_backup "$2"; then
            echo "tarnledger: backup of $address (seq $seq) written to $2"
            echo "tarnledger: it holds the private key: keep it as safe as the router itself"
            exit 0
        fi
        echo "tarnledger: no backup written ($answer)" >&2
        exit 1
        ;;
    restore)
        [ -n "$2" ] || usage
        case $3 in '') mode= ;; --replace) mode=replace ;; *) usage ;; esac
        [ -f "$2" ] || { echo "tarnledger: no file $2" >&2; exit 1; }
        if restore_backup "$2" "$mode"; then
            set -- $answer
            echo "tarnledger: restored $2 (backup taken at $(date -d "@${3%???}" '+%Y/%m/%d %H:%M:%S' 2>/dev/null || echo "$3 ms")), seq $4"
            exit 0
        fi
        case $answer in
            confirm*)
                set -- $answer
                echo "tarnledger: this router holds another identity ($2); the backup is $3" >&2
                echo "tarnledger: add --replace to replace it (a copy of it is kept in the state directory)" >&2
                ;;
            *) echo "tarnledger: not restored ($answer); the state directory was not changed" >&2 ;;
        esac
        exit 1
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
    backup)
        if lock 30; then
            backup_for_page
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
        case $4 in '' | replace) restore_upload "$3" "$4" ;; *) answer=error ;; esac
        respond "$answer"
        ;;
    *)
        respond error
        ;;
esac
exit 0
