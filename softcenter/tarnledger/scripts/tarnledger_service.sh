# The service of the TARN ledger add-on, the part both of its platforms share: sourced by the
# SoftCenter add-on's tarnledger_config.sh and by the plain Merlin add-on's tarnledger.sh, each
# of which is the small platform adapter around it.
#
# The agent owns its files and their formats (the state directory, the log, the attempt record,
# backups); what it prints is read here as data, line by line, and never evaluated. Every setting
# reaches the agent as one argument of its own.
#
# Written for the router's BusyBox ash: only the applets Merlin's firmware has and nvram; 32-bit
# arithmetic. What the service writes itself in /tmp lives in PRIVATE, a directory only root can
# write, created without following links.
#
# The adapter sets, before it sources this file:
#   SELF            the adapter script, which runs "SELF _ROLE ARGS" for the detached roles
#   AGENT           the agent binary; STATE_DIR its state directory
#   PRIVATE         the service's own directory in /tmp (SoftCenter: /tmp/.tarnledger, plain
#                   Merlin: /tmp/tarnledger)
#   LOG             the page's log (the agent's --log file and the service's notes)
#   PUBLIC_STATUS   the agent's status copy for the page
#   SERVED          where the page fetches what is made for it: a backup, the connection
#                   check's steps, the diagnostics
#   BACKUP_TYPE     the backup's file name suffix there, by which the web server serves it
#   DIAGNOSTICS_TYPE  the diagnostics' file name suffix there
#   ADDON_PLATFORM  the platform's name, for the diagnostics
#   TARN_TMP        the router's /tmp
# and defines:
#   setting NAME        prints the setting tarnledger_NAME (enable, label, beacon, listen, api,
#                       proxy) as the admin gave it, empty when there is none
#   keep NAME VALUE     stores what a backup or restore leaves for the page: backup_ms,
#                       restored_ms, and label (the restored identity's label, as a setting)
#   detach ROLE ARGS    runs "SELF _ROLE ARGS" on its own, detached from its caller
#   state_changed       the service's state (service_state, clock_state) may have changed
#   addon_version       prints the installed add-on's version

CLOCK_WAIT=${TARN_CLOCK_WAIT:-120}
BACKUP_TTL=${TARN_BACKUP_TTL:-120}
RESTART_MIN=${TARN_RESTART_DELAY:-5}
RESTART_MAX=300
STOP_WAIT=50            # a stopping agent first finishes its cycle: two requests of 20 s at most
BEACON_PORT=8765

# The agent, run directly on the router; the tests may put an emulator in front of it.
agent() { $TARN_AGENT_WRAPPER "$AGENT" "$@"; }

# A line in the page's log. The agent appends it: never through a link, and the file stays
# bounded (cut over to LOG.1 at 64 KiB).
note() {
    mkdir -p "${LOG%/*}" 2> /dev/null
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

# True when process $1 is one of this script's own roles ($2: the process runs "SELF _ROLE"), alive
# and not a zombie. Only for the script's own processes (the supervisor, the connection check):
# which process runs the agent is the agent's to say (agent_pid).
our_process() {
    local pid comm state rest
    is_number "$1" || return 1
    [ -r "/proc/$1/stat" ] || return 1
    read -r pid comm state rest 2> /dev/null < "/proc/$1/stat" || return 1
    [ "$state" != Z ] || return 1
    tr '\0' ' ' 2> /dev/null < "/proc/$1/cmdline" | grep -q -F -e "${SELF##*/} _$2"
}

# Waits up to $1 seconds while the command that follows succeeds; counted in steps, not by the
# clock, which jumps when NTP sets it. Status 1 when it still does.
wait_while() {
    local steps=$(($1 * 5))
    shift
    while "$@"; do
        [ "$steps" -gt 0 ] || return 1
        steps=$((steps - 1))
        usleep 200000
    done
    return 0
}

# Sends SIGTERM to process $1 and waits while the command that follows says it lives on; SIGKILL
# only when it outlives STOP_WAIT.
end_process() {
    local pid=$1
    shift
    kill -TERM "$pid" 2> /dev/null
    if ! wait_while "$STOP_WAIT" "$@"; then
        event "process $pid ignored SIGTERM for ${STOP_WAIT}s, killing it"
        kill -KILL "$pid" 2> /dev/null
        wait_while 5 "$@"
    fi
    return 0
}

# The agent's facts about its state directory (tarn-ledger info): KEY, ADDRESS, RUNNING, PID and
# the status lines, KEY=value each. Opening the directory completes or drops a restore that was
# cut off. Status 1, with the agent's error printed instead, when it cannot open the directory.
agent_info() { agent info --dir "$STATE_DIR" 2>&1; }

# The process id of the agent's process that holds the state directory (its daemon, or a single
# cycle), as the agent says; nothing when none does.
agent_pid() {
    local facts
    facts=$(agent_info) || return 0
    [ "$(value_of RUNNING "$facts")" != 1 ] || value_of PID "$facts"
}

# True while process $1 holds the state directory, as the agent says.
agent_holds() { [ "$(agent_pid)" = "$1" ]; }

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

supervisor_pid() {
    local pid
    pid=$(read_pid "$PRIVATE/supervise.pid")
    our_process "$pid" supervise && printf '%s\n' "$pid"
}

enabled() { [ "$(setting enable)" = 1 ]; }

# A router that reaches the internet only through a proxy names it in the settings; the agent
# takes it from HTTPS_PROXY, as every program does.
use_proxy() {
    local proxy
    proxy=$(setting proxy)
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

# TEXT ($1) as the inside of a JSON string: \ " and tab escaped, < written as \u003c (so that no
# template engine of a web server ever meets "<%"), other control characters left out.
json_text() {
    printf '%s' "$1" | tr -d '\000-\010\012-\037\177' | sed 's/\\/\\\\/g; s/"/\\"/g; s/	/\\t/g; s/</\\u003c/g'
}

# The outcome of one request of the page, as JSON: its number N ($1), the action ($2) and the
# result ($3, the service's words or the agent's lines).
answer_json() {
    printf '{\n  "n": %s,\n  "action": "%s",\n  "result": "%s"\n}\n' "$1" "$2" "$(json_text "$3")"
}

# 16 random hexadecimal digits.
random_hex() {
    local sum
    sum=$(dd if=/dev/urandom bs=16 count=1 2> /dev/null | md5sum)
    sum=${sum%% *}
    printf '%s\n' "${sum%????????????????}"
}

# --- Configuration, start and stop ---------------------------------------------------------

# Writes the agent's configuration from the stored settings and makes the key if the agent says
# there is none.
apply_config() {
    local out label beacon listen api
    mkdir -p "${PUBLIC_STATUS%/*}"
    if ! out=$(agent_info); then
        note "info failed: $out"
        return 1
    fi
    if [ "$(value_of KEY "$out")" != present ]; then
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
    [ -n "$listen" ] || listen=$(default_listen)
    api=$(setting api)
    set -- config --dir "$STATE_DIR" "--label=$label" --beacon "$beacon" "--listen=$listen" \
        "--public-status=$PUBLIC_STATUS"
    [ -z "$api" ] || set -- "$@" "--api=$api"
    if ! out=$(agent "$@" 2>&1); then
        note "config failed: $out"
        return 1
    fi
    return 0
}

# The agent's verdict on settings (label, beacon 1 or 0, listen address, ledger URL, proxy; an
# empty address is the default one, an empty URL the default ledger, an empty proxy none), its
# one line of JSON; status 1 when it gave none. The verdict goes to the page and into files the
# web server serves: the text of its "proxy" member, which keeps a proxy's password, is left out
# (emptied; "proxyReason", the last member, says all the page needs).
check_settings() {
    local listen=$3 beacon=0 verdict
    [ -n "$listen" ] || listen=$(default_listen)
    [ "$2" != 1 ] || beacon=1
    verdict=$(agent config --check 1 "--label=$1" --beacon "$beacon" "--listen=$listen" "--api=$4" "--proxy=$5" \
        2> /dev/null) && [ -n "$verdict" ] &&
        printf '%s\n' "$verdict" | sed 's/,"proxy":".*","proxyReason":"/,"proxy":"","proxyReason":"/'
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
        state_changed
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
        state_changed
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
    state_changed
}

# An agent still at work on the state directory with no supervisor around it (one this script
# did not start, or whose supervisor was killed): the agent says which process holds the
# directory, and it is stopped as the supervisor stops its own.
stop_strays() {
    local pid
    pid=$(agent_pid)
    [ -z "$pid" ] || end_process "$pid" agent_holds "$pid"
    return 0
}

do_stop() {
    local pid
    pid=$(supervisor_pid)
    [ -z "$pid" ] || end_process "$pid" our_process "$pid" supervise
    rm -f "$PRIVATE/supervise.pid" "$PRIVATE/clock_waiting"
    stop_strays
}

do_start() {
    local steps=50 out
    if [ -n "$(supervisor_pid)" ]; then
        echo "tarnledger: already running"
        return 0
    fi
    if ! enabled; then
        # Switched off, the agent still opens its state directory (start is the boot hook): a
        # restore that a power loss cut off is completed or dropped now, not left half done.
        out=$(agent_info) || note "info failed: $out"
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

# start, stop or restart under the lock (waiting up to $2 seconds for it, default 120). Status 0,
# 1 when it failed, 2 when the lock stayed taken.
control() {
    local rc=0
    private_dir || return 1
    lock "${2:-120}" || return 2
    case $1 in
        start) do_start || rc=1 ;;
        stop) do_stop; echo "tarnledger: stopped" ;;
        restart) do_stop; do_start || rc=1 ;;
    esac
    unlock
    state_changed
    return "$rc"
}

# A cycle now (the page's "send heartbeat now"): the running daemon does it, or a single run when
# none runs; detached, as it may take up to 45 s. Status 1 when the agent is not enabled or not
# configured.
once_now() {
    enabled && apply_config || return 1
    detach once
}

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

# The service state, then what the agent says of its state directory (tarn-ledger info: its
# KEY=value lines, read as data). Status 1 when the agent cannot open the directory.
print_status() {
    local line facts
    printf 'service: %s\n' "$(service_state)"
    printf 'clock: %s\n' "$(clock_state)"
    if ! facts=$(agent_info); then
        printf 'tarnledger: %s\n' "$facts" >&2
        return 1
    fi
    printf '%s\n' "$facts" | while IFS= read -r line; do
        case $line in
            ADDRESS=) echo "address: none" ;;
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
    done
}

# --- Backup and restore of the identity: the agent's commands --------------------------------

# A backup for the page, served once from SERVED and removed after the download or after
# BACKUP_TTL seconds. Prints the answer: "ok NAME TAKEN_MS", nokey or error.
backup_for_page() {
    local name out taken
    out=$(agent_info) || { note "no backup made: $out"; echo error; return 0; }
    [ "$(value_of KEY "$out")" = present ] || { echo nokey; return 0; }
    mkdir -p "$SERVED"
    rm -f "$SERVED"/tarnledger_backup_*"$BACKUP_TYPE"
    name=tarnledger_backup_$(random_hex)$BACKUP_TYPE
    if ! out=$(agent backup --dir "$STATE_DIR" "$SERVED/$name" 2>&1); then
        note "no backup made: $out"
        echo error
        return 0
    fi
    taken=$(value_of TAKEN_MS "$out")
    is_number "$taken" || { rm -f "$SERVED/$name"; echo error; return 0; }
    keep backup_ms "$taken"
    note "identity backup of $(value_of ADDRESS "$out") taken (seq $(value_of SEQ "$out")); the archive holds the private key"
    detach expire "$name"
    echo "ok $name $taken"
}

# The page's backup under the lock: the answer of backup_for_page, or busy.
page_backup() {
    private_dir || { echo error; return 0; }
    if lock 30; then
        backup_for_page
        unlock
    else
        echo busy
    fi
}

# Removes a file served for the page by its name ($3), only a name this script hands out: the
# prefix ($1), 16 hex digits, the type ($2).
remove_served() {
    local hex=${3#"$1"}
    hex=${hex%"$2"}
    [ "$3" = "$1$hex$2" ] && [ "${#hex}" -eq 16 ] || return 1
    case $hex in *[!0-9a-f]*) return 1 ;; esac
    rm -f "$SERVED/$3"
}

# Removes a served backup by name.
remove_backup() { remove_served tarnledger_backup_ "$BACKUP_TYPE" "$1"; }

# Removes every backup served for the page: the page fetched it (it cannot name it back to rc).
remove_backups() { rm -f "$SERVED"/tarnledger_backup_*"$BACKUP_TYPE"; }

# Hands the archive $1 to the agent's restore ($2 "replace" allows replacing another identity),
# keeps what the restore moves into the settings, and prints the agent's KEY=value lines; the
# agent's error text goes to the log and stays in PRIVATE/restore.err for the caller. The agent
# checks first whether it would restore (restore --check 1, which writes nothing): only then is
# the agent stopped around the restore, and started again after it when it was running before. A
# restore refused or not confirmed leaves the agent as it was, running or stopped.
restore_identity() {
    local out error result address label taken running=
    if [ "$2" = replace ]; then set -- "$1" --replace; else set -- "$1"; fi
    out=$(agent restore --dir "$STATE_DIR" --check 1 "$@" 2> "$PRIVATE/restore.err")
    if [ "$(value_of RESULT "$out")" = ready ]; then
        [ -z "$(supervisor_pid)" ] || running=1
        do_stop
        out=$(agent restore --dir "$STATE_DIR" "$@" 2> "$PRIVATE/restore.err")
    fi
    error=
    read -r error < "$PRIVATE/restore.err"
    result=$(value_of RESULT "$out")
    address=$(value_of ADDRESS "$out")
    case $result in
        restored)
            label=$(value_of LABEL "$out")
            [ -z "$label" ] || keep label "$label"
            taken=$(value_of TAKEN_MS "$out")
            ! is_number "$taken" || keep restored_ms "$taken"
            event "identity $address restored from a backup taken at $(show_ms "$taken" unknown) (seq $(value_of SEQ "$out"))"
            [ -z "$(value_of REPLACED "$out")" ] ||
                note "the previous identity $(value_of PRESENT "$out") is kept in $(value_of REPLACED "$out")"
            ;;
        confirm) note "not restored: the router holds another identity ($(value_of PRESENT "$out")) than the backup ($address)" ;;
        refused) note "restore refused ($(value_of REASON "$out")): $error; the state directory was not changed" ;;
        *) note "restore failed: ${error:-the agent gave no answer}" ;;
    esac
    [ -z "$running" ] || do_start > /dev/null 2>&1
    printf '%s\n' "$out"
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

# --- The proxy, the connection check and the diagnostics ------------------------------------

CHECK_FILE=$SERVED/tarnledger_connection.json
DIAGNOSTICS_TTL=${TARN_DIAGNOSTICS_TTL:-60}

# A proxy setting ($1) as the page may show it: a password (what stands between the first colon
# after the scheme and the last @) written as ***; a proxy without one as it is.
shown_proxy() {
    local head= rest=$1 user
    case $rest in *://*) head=${rest%%://*}:// rest=${rest#*://} ;; esac
    case $rest in
        *@*)
            user=${rest%@*}
            case $user in *:*) printf '%s%s:***@%s\n' "$head" "${user%%:*}" "${rest##*@}"; return 0 ;; esac
            ;;
    esac
    printf '%s\n' "$1"
}

# True while a connection check runs: its lock names a live check.
checking() { our_process "$(read_pid "$PRIVATE/connection.lock")" connection; }

# The page's connection check: started detached (it takes up to a minute), one at a time. Prints
# "ok MS" (the router's time before it started; the last check's file is gone, and a file written
# by anything that started earlier has an earlier startedMs) or busy (one runs: its file is the
# one to follow).
start_connection_check() {
    if checking; then
        echo busy
        return 0
    fi
    rm -f "$CHECK_FILE"
    printf 'ok %s000\n' "$(date +%s)"
    detach connection
}

# The connection check itself (the detached role): the saved settings written into the agent's
# configuration as a start writes them, then the agent's check with the proxy as for its cycles,
# its steps written to CHECK_FILE after each one; what it found in the log. The lock
# (PRIVATE/connection.lock, holding the process id from the moment it exists) keeps it to one;
# a lock whose check is gone is taken over.
connection_check() {
    local mine=$PRIVATE/connection.$$ holder status error
    echo $$ > "$PRIVATE/connection.$$" || return 1
    if ! ln "$mine" "$PRIVATE/connection.lock" 2> /dev/null; then
        holder=$(read_pid "$PRIVATE/connection.lock")
        if our_process "$holder" connection || { rm -f "$PRIVATE/connection.lock"; ! ln "$mine" "$PRIVATE/connection.lock" 2> /dev/null; }; then
            rm -f "$mine"
            return 0
        fi
    fi
    rm -f "$mine"
    mkdir -p "$SERVED"
    apply_config
    use_proxy
    agent check --dir "$STATE_DIR" --out "$CHECK_FILE" < /dev/null > /dev/null 2> "$PRIVATE/connection.err"
    status=$?
    error=
    read -r error < "$PRIVATE/connection.err"
    if [ "$status" = 0 ]; then
        note "connection check: every step passed"
    else
        note "connection check: ${error:-the agent gave no answer (status $status)}"
    fi
    rm -f "$PRIVATE/connection.err" "$PRIVATE/connection.lock"
}

# The add-on's own lines at the head of the diagnostics: the facts the scripts own (the add-on,
# its version and platform, the router, the service's state and whether it is enabled). Nothing of the key, nor the proxy (the agent shows it, its password removed).
addon_facts() {
    echo "== add-on"
    printf 'add-on: tarnledger %s on %s\n' "$(addon_version)" "$ADDON_PLATFORM"
    printf 'router: %s, firmware %s.%s_%s\n' "$(nvram get productid)" "$(nvram get firmver)" "$(nvram get buildno)" \
        "$(nvram get extendno)"
    printf 'router time: %s (ntp_ready %s)\n' "$(date '+%Y/%m/%d %H:%M:%S %z')" "$(nvram get ntp_ready)"
    printf 'service: %s, clock %s\n' "$(service_state)" "$(clock_state)"
    printf 'enabled: %s\n' "$(setting enable)"
}

# The diagnostics for a support request, as one text: the add-on's lines, then the agent's
# bundle (the last connection check and the page's log in it; the proxy as for the cycles, its
# password removed by the agent).
diagnostics() {
    addon_facts
    echo
    ( use_proxy; agent diagnose --dir "$STATE_DIR" --log "$LOG" --check "$CHECK_FILE" < /dev/null )
}

# Diagnostics for the page, served once from SERVED under a one-time name (written in PRIVATE,
# then renamed there) and removed after the download or after DIAGNOSTICS_TTL seconds. Prints
# "ok NAME", or error.
diagnostics_for_page() {
    local name
    mkdir -p "$SERVED"
    remove_diagnostics
    name=tarnledger_diagnostics_$(random_hex)$DIAGNOSTICS_TYPE
    diagnostics > "$PRIVATE/diagnostics.new" 2> "$PRIVATE/diagnostics.err"
    if [ ! -s "$PRIVATE/diagnostics.new" ] || ! chmod 600 "$PRIVATE/diagnostics.new" ||
        ! mv -f "$PRIVATE/diagnostics.new" "$SERVED/$name"; then
        rm -f "$PRIVATE/diagnostics.new" "$PRIVATE/diagnostics.err"
        echo error
        return 0
    fi
    rm -f "$PRIVATE/diagnostics.err"
    detach expire_diagnostics "$name"
    echo "ok $name"
}

# Removes the diagnostics served for the page (there is only ever one).
remove_diagnostics() { rm -f "$SERVED"/tarnledger_diagnostics_*"$DIAGNOSTICS_TYPE"; }

# Removes served diagnostics by name.
expire_diagnostics() { remove_served tarnledger_diagnostics_ "$DIAGNOSTICS_TYPE" "$1"; }

usage() {
    echo "usage: $SELF start|stop|restart|status | check | diagnose | backup FILE | restore FILE [--replace]" >&2
    exit 2
}

# The commands both platforms have: the detached roles, and what an admin runs over SSH. Exits
# when $1 is one of them; returns for anything else.
service_command() {
    local out mode error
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
        _connection)
            private_dir && connection_check
            exit 0
            ;;
        _expire_diagnostics)
            sleep "$DIAGNOSTICS_TTL"
            expire_diagnostics "$2"
            exit 0
            ;;
        check)
            # The connection check over SSH, of the saved settings: the agent's steps, one JSON
            # line each.
            apply_config
            use_proxy
            agent check --dir "$STATE_DIR"
            exit
            ;;
        diagnose)
            private_dir || exit 1
            diagnostics
            exit 0
            ;;
        start | stop | restart)
            control "$1"
            [ $? = 0 ]
            exit
            ;;
        status)
            private_dir || exit 1
            print_status
            exit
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
            state_changed
            restore_summary "$2" "$out" "$error"
            [ "$(value_of RESULT "$out")" = restored ]
            exit
            ;;
    esac
}
