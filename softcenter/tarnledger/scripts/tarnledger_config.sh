#!/bin/sh
# Service script of the TARN ledger add-on (SoftCenter module "tarnledger").
#
#   tarnledger_config.sh start|stop|restart|status
#   tarnledger_config.sh check                     the connection check, its steps as JSON lines
#   tarnledger_config.sh diagnose                  the diagnostics for a support request
#   tarnledger_config.sh backup FILE               the identity, as an archive, into FILE
#   tarnledger_config.sh restore FILE [--replace]  an identity back from such an archive
#   tarnledger_config.sh <request id> ACTION       SoftCenter's web API (see the end)
#
# SoftCenter's side of the service: the settings in SoftCenter's key-value store (dbus), the
# answers to the page through SoftCenter's web API and in files it fetches from /tmp/upload
# (served at /_temp/), the files the page uploads there, and detaching through SoftCenter's
# start-stop-daemon. The service itself, which the plain Merlin add-on shares, is
# tarnledger_service.sh beside this script.

[ -f "${KSROOT:-/koolshare}/scripts/base.sh" ] && . "${KSROOT:-/koolshare}/scripts/base.sh"

KSROOT=${KSROOT:-/koolshare}
PATH=$KSROOT/bin:$PATH
# The router's own folders, when whoever started this script left them out of PATH (there they
# hold nothing but the router's tools).
type nvram > /dev/null 2>&1 || PATH=$PATH:/usr/sbin:/usr/bin:/sbin:/bin
SELF=$KSROOT/scripts/tarnledger_config.sh
TARN_TMP=${TARN_TMP:-/tmp}
STATE_DIR=${TARN_STATE_DIR:-/jffs/tarn_ledger}
AGENT=$KSROOT/bin/tarn-ledger
UPLOAD=$TARN_TMP/upload
SERVED=$UPLOAD
PUBLIC_STATUS=$UPLOAD/tarnledger_status.json
LOG=$UPLOAD/tarnledger_log.txt
BACKUP_TYPE=.tar.gz
DIAGNOSTICS_TYPE=.txt
ADDON_PLATFORM=SoftCenter
# The uploads the page makes: /tmp/upload/UPLOAD_PREFIX<16 hex digits>.tar.gz, a name handed out
# once and taken within UPLOAD_TTL seconds; earlier versions took one fixed name.
UPLOAD_PREFIX=tarnledger_upload_
UPLOAD_TTL=300
OLD_UPLOAD=tarnledger_restore.tar.gz
# Not /tmp/tarnledger: SoftCenter's offline installer unpacks the package there and removes it
# after install.sh, which (on an upgrade) has just started the agent.
PRIVATE=$TARN_TMP/.tarnledger

setting() { dbus get "tarnledger_$1"; }

keep() { dbus set "tarnledger_$1=$2"; }

addon_version() { dbus get softcenter_module_tarnledger_version; }

# The page asks for the state through the web API ("status"): nothing to publish.
state_changed() { :; }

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

. "$KSROOT/scripts/tarnledger_service.sh"

# The agent's KEY=value lines joined by tab characters, for the page.
tab_joined() {
    local line joined=
    while IFS= read -r line; do
        case $line in [A-Z]*=*) joined="$joined${joined:+	}$line" ;; esac
    done
    printf '%s\n' "$joined"
}

# --- The page's uploads -----------------------------------------------------------------------
# The web server stores an upload under the name the page puts in the form, opening it as it
# finds it (through a link, into a file someone else made). So the page uploads under a name this
# script hands out (the "upload" request) and names nothing itself: the restore takes that name's
# file when it is a regular file of this user with one link, copies it into PRIVATE and removes
# it. Every request and every start sweeps away any other upload of ours.

# The name handed out last, while it is fresh; nothing else.
pending_upload() {
    local name= at= now
    [ -f "$PRIVATE/upload" ] && [ ! -L "$PRIVATE/upload" ] && read -r name at < "$PRIVATE/upload"
    now=$(date +%s)
    case $name in "$UPLOAD_PREFIX"????????????????.tar.gz) ;; *) return 0 ;; esac
    is_number "$at" && [ "$now" -ge "$at" ] && [ $((now - at)) -le "$UPLOAD_TTL" ] && printf '%s\n' "$name"
    return 0
}

# Removes every upload of ours but the fresh pending one (all of them when PRIVATE is not ours).
sweep_uploads() {
    local keep= file
    [ -d "$PRIVATE" ] && [ ! -L "$PRIVATE" ] && [ -O "$PRIVATE" ] && keep=$(pending_upload)
    for file in "$UPLOAD/$UPLOAD_PREFIX"*; do
        [ "${file##*/}" = "$keep" ] || rm -f "$file"
    done
    rm -f "$UPLOAD/$OLD_UPLOAD"
}

# Hands out a fresh upload name: prints it.
new_upload() {
    local name
    name=$UPLOAD_PREFIX$(random_hex).tar.gz
    printf '%s %s\n' "$name" "$(date +%s)" > "$PRIVATE/upload"
    rm -f "$UPLOAD/$name"
    printf '%s\n' "$name"
}

# The pending upload, taken once: copied into PRIVATE/restore.tar.gz (at most one byte more than
# an archive may have: the agent refuses a larger one) when it is a regular file of this user with
# one link, and removed from /tmp/upload whatever it is. Status 1 when there is none to take.
take_upload() {
    local name file
    name=$(pending_upload)
    rm -f "$PRIVATE/restore.tar.gz"
    [ -n "$name" ] || { rm -f "$PRIVATE/upload"; return 1; }
    file=$UPLOAD/$name
    if [ -f "$file" ] && [ ! -L "$file" ] && [ -O "$file" ]; then
        # ls -ln: mode, links, owner, group, size, ...
        set -- $(ls -ln "$file")
        [ "$2" = 1 ] && dd if="$file" bs=65537 count=1 2> /dev/null > "$PRIVATE/restore.tar.gz"
    fi
    rm -rf "$file"
    rm -f "$PRIVATE/upload"
    [ -f "$PRIVATE/restore.tar.gz" ]
}

# The page's restore ($1 "replace" allows replacing another identity): the pending upload handed
# to the agent and deleted, whatever the outcome. Prints the answer: the agent's lines joined by
# tabs, or the script's own "busy" or "error".
restore_upload() {
    local taken=$PRIVATE/restore.tar.gz answer
    take_upload || { echo error; return 0; }
    if ! lock 30; then
        rm -f "$taken"
        echo busy
        return 0
    fi
    answer=$(restore_identity "$taken" "$1" | tab_joined)
    rm -f "$taken" "$PRIVATE/restore.err"
    unlock
    printf '%s\n' "${answer:-error}"
}

# --- The page's requests ----------------------------------------------------------------------
# SoftCenter's web API runs "tarnledger_config.sh ID ACTION" with one fixed word, after storing
# what the page typed in dbus; it waits about a second for http_response and passes its text
# back unescaped. So every outcome goes into /tmp/upload/tarnledger_answer_ACTION.json, numbered
# with the request's id (answer_json), for the page to fetch at /_temp/; a quick request answers
# with its words as well (never a " or \), a slow one at once with its id.

# SoftCenter's web API passes the answer back through http_response (from base.sh).
respond() {
    if type http_response > /dev/null 2>&1; then
        http_response "$1"
    else
        printf '%s\n' "$1"
    fi
}

# A file for the page in /tmp/upload: written in PRIVATE, then renamed there (a rename replaces a
# link at the name, never follows it). Reads the content from standard input.
publish() {
    cat > "$PRIVATE/$1.new" && chmod 644 "$PRIVATE/$1.new" && mv -f "$PRIVATE/$1.new" "$UPLOAD/$1"
}

# The outcome of this request ($1 the action, $2 the result) for the page.
outcome() { answer_json "$id" "$1" "$2" | publish "tarnledger_answer_$1.json"; }

# A quick request's outcome: in its file, and as the answer when it is plain words.
reply() {
    outcome "$1" "$2"
    case $2 in *[\"\\]* | '') respond "$id" ;; *) respond "$2" ;; esac
}

case $1 in _*) ;; *) sweep_uploads ;; esac
service_command "$@"

# A web request: $1 is the request id, $2 what the page asks for.
is_number "$1" || usage
id=$1
private_dir || { respond error; exit 0; }
case $2 in
    status)
        reply status "$(service_state) $(clock_state)"
        ;;
    check)
        # What the admin typed, stored by the web server: judged by the agent, then forgotten.
        # The page never has the saved proxy (its password): tarnledger_try_keep_proxy=1 asks
        # for the saved one to be judged.
        label=$(dbus get tarnledger_try_label)
        beacon=$(dbus get tarnledger_try_beacon)
        listen=$(dbus get tarnledger_try_listen)
        api=$(dbus get tarnledger_try_api)
        proxy=$(dbus get tarnledger_try_proxy)
        [ "$(dbus get tarnledger_try_keep_proxy)" != 1 ] || proxy=$(setting proxy)
        for key in label beacon listen api proxy keep_proxy; do dbus remove "tarnledger_try_$key"; done
        if verdict=$(check_settings "$label" "$beacon" "$listen" "$api" "$proxy"); then
            reply check "$verdict"
        else
            reply check error
        fi
        ;;
    proxy)
        # The saved proxy as the page shows it: its password masked (the page reads every other
        # setting itself, this one never).
        reply proxy "$(shown_proxy "$(setting proxy)")"
        ;;
    connection)
        reply connection "$(start_connection_check)"
        ;;
    diagnose_done)
        remove_diagnostics
        reply diagnose_done ok
        ;;
    upload)
        reply upload "$(new_upload)"
        ;;
    backup_done)
        remove_backups
        reply backup_done ok
        ;;
    restart | once | backup | restore | replace | diagnose)
        # Slow (the lock, the agent's key): answered at once, the outcome follows in its file.
        respond "$id"
        case $2 in
            diagnose)
                outcome diagnose "$(diagnostics_for_page)"
                ;;
            restart)
                control restart > /dev/null 2>&1
                case $? in 0) outcome restart ok ;; 2) outcome restart busy ;; *) outcome restart error ;; esac
                ;;
            once)
                if once_now; then outcome once ok; else outcome once error; fi
                ;;
            backup)
                outcome backup "$(page_backup)"
                ;;
            restore) outcome restore "$(restore_upload)" ;;
            replace) outcome replace "$(restore_upload replace)" ;;
        esac
        ;;
    *)
        respond error
        ;;
esac
exit 0
