#!/bin/sh
# Service script of the TARN ledger add-on (SoftCenter module "tarnledger").
#
#   tarnledger_config.sh start|stop|restart|status
#   tarnledger_config.sh backup FILE               the identity, as an archive, into FILE
#   tarnledger_config.sh restore FILE [--replace]  an identity back from such an archive
#   tarnledger_config.sh <request id> ACTION ...   SoftCenter's web API (see the end)
#
# SoftCenter's side of the service: the settings in SoftCenter's key-value store (dbus), the
# answers to the page through SoftCenter's web API, the page's files in /tmp/upload (served at
# /_temp/), and detaching through SoftCenter's start-stop-daemon. The service itself, which the
# plain Merlin add-on shares, is tarnledger_service.sh beside this script.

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
RESTORE_UPLOAD=tarnledger_restore.tar.gz
# Not /tmp/tarnledger: SoftCenter's offline installer unpacks the package there and removes it
# after install.sh, which (on an upgrade) has just started the agent.
PRIVATE=$TARN_TMP/.tarnledger

setting() { dbus get "tarnledger_$1"; }

keep() { dbus set "tarnledger_$1=$2"; }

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

# SoftCenter's web API passes the answer back through http_response (from base.sh).
respond() {
    if type http_response > /dev/null 2>&1; then
        http_response "$1"
    else
        printf '%s\n' "$1"
    fi
}

service_command "$@"

# A web request: $1 is the request id, $2 what the page asks for.
is_number "$1" || usage
id=$1
private_dir || { respond error; exit 0; }
case $2 in
    restart)
        control restart > /dev/null 2>&1
        case $? in 0) respond "$id" ;; 2) respond busy ;; *) respond error ;; esac
        ;;
    once)
        if once_now; then respond "$id"; else respond error; fi
        ;;
    status)
        respond "$(service_state) $(clock_state)"
        ;;
    check)
        if verdict=$(check_settings "$3" "$4" "$5"); then respond "$verdict"; else respond error; fi
        ;;
    backup)
        respond "$(page_backup)"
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
