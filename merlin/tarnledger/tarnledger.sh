#!/bin/sh
# Service script of the TARN ledger add-on on plain Asuswrt-Merlin (no SoftCenter), installed as
# /jffs/addons/tarnledger/tarnledger.sh.
#
#   tarnledger.sh start|stop|restart|status
#   tarnledger.sh check                            the connection check, its steps as JSON lines
#   tarnledger.sh diagnose                         the diagnostics for a support request
#   tarnledger.sh backup FILE                      the identity, as an archive, into FILE
#   tarnledger.sh restore FILE [--replace]         an identity back from such an archive
#   tarnledger.sh services-start                   boot hook: mounts the page, starts the agent
#   tarnledger.sh wan-event UNIT STATE             hook: starts the agent when a WAN is connected
#   tarnledger.sh service-event ACTION TARGET      hook: the page's requests (its action_script)
#   tarnledger.sh mount | unmount                  the page and its tab under Tools
#
# Merlin's side of the service: the settings in the firmware's custom_settings.txt (tarnledger_*
# keys; free text percent-encoded, since every add-on's page writes the file back and the web
# server hands a page a value only up to its first blank), the page mounted as a user page with
# its tab in the menu, the page's requests arriving as rc's service-event, the answers and what
# the page reads in the add-on's folder in RAM (/tmp/var/wwwext/tarnledger, served as
# /user/tarnledger/), and detaching. The service itself, which the SoftCenter add-on shares, is
# tarnledger_service.sh beside this script.
#
# The web server runs every .json and .js file there through its template engine (so nothing
# written there holds a "<" from outside text: JSON strings carry it as \u003c) and serves no .txt
# at all: the log and a backup are .cab files, which it sends as they are, and only after the
# login.
#
# MERLIN_ROOT puts every path under another root (the tests' model router); empty on a router.

R=${MERLIN_ROOT:-}
# The router's own folders, when whoever started this script left them out of PATH (there they
# hold nothing but the router's tools).
type nvram > /dev/null 2>&1 || PATH=$PATH:$R/usr/sbin:$R/usr/bin:$R/sbin:$R/bin
ADDON_DIR=$R/jffs/addons/tarnledger
SELF=$ADDON_DIR/tarnledger.sh
TARN_TMP=$R/tmp
STATE_DIR=$R/jffs/tarn_ledger
AGENT=$ADDON_DIR/tarn-ledger
PRIVATE=$TARN_TMP/tarnledger
WEB_DIR=$TARN_TMP/var/wwwext/tarnledger
SERVED=$WEB_DIR
PUBLIC_STATUS=$WEB_DIR/tarnledger_status.json
LOG=$WEB_DIR/tarnledger_log.cab
BACKUP_TYPE=.cab
DIAGNOSTICS_TYPE=.cab
ADDON_PLATFORM="Asuswrt-Merlin's add-on interface"
# The longest value of ours the page writes (a label of 48 characters, percent-encoded); a longer
# one is not ours (a line the web server cut, with the next key's line run on after it).
SETTING_MAX=640
HELPER=$R/usr/sbin/helper.sh
SETTINGS=$R/jffs/addons/custom_settings.txt
USER_PAGES=$R/www/user
MENU=$R/www/require/modules/menuTree.js
MENU_COPY=$TARN_TMP/menuTree.js
MENU_AFTER='url: "Tools_OtherSettings.asp", tabName:'
TAB_NAME='TARN Ledger'
PAGE_MARK='id="tarnledger_page"'
PAGE_FILES="tarnledger.js tarnledger_merlin.js tarnledger.css"

[ -f "$HELPER" ] && . "$HELPER"

# A stored value as typed: %XX sequences decoded, anything else as it is (a value set by hand).
decode() {
    case $1 in
        *%[0-9A-Fa-f][0-9A-Fa-f]*)
            printf '%b' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g')"
            ;;
        *) printf '%s' "$1" ;;
    esac
}

# A value for custom_settings.txt: no blank, quote, backslash, <, >, & or ' (the web server puts
# values into pages as they are) and no control character; % and those as %XX.
encode() {
    printf '%s' "$1" | tr -d '\000-\037\177' |
        sed 's/%/%25/g; s/ /%20/g; s/"/%22/g; s/\\/%5C/g; s/</%3C/g; s/>/%3E/g; s/&/%26/g'"; s/'/%27/g"
}

# The value of our key tarnledger_NAME as stored: the rest of its line. What cannot be a value the
# page or the service wrote reads as empty: a blank in it (the web server cut a long line of
# custom_settings.txt at 3039 characters and ran the next key's line on after it), more than
# SETTING_MAX characters, or the key on more than one line.
stored() {
    local value
    [ -f "$SETTINGS" ] || return 0
    value=$(grep "^tarnledger_$1 " "$SETTINGS")
    case $value in *"
"*) return 0 ;; esac
    value=${value#"tarnledger_$1 "}
    case $value in *" "* | *"	"*) return 0 ;; esac
    [ "${#value}" -le "$SETTING_MAX" ] && printf '%s\n' "$value"
}

setting() { decode "$(stored "$1")"; }

# Our keys whose lines cannot be ours (see stored), for the log.
damaged_settings() {
    local key
    [ -f "$SETTINGS" ] || return 0
    for key in $(sed -n 's/^\(tarnledger_[a-z_]*\) .*/\1/p' "$SETTINGS" | sort -u); do
        [ -n "$(stored "${key#tarnledger_}")" ] || printf '%s ' "$key"
    done
}

# A setting the service stores itself; an empty one is left out, as the page does.
keep() {
    local value
    value=$(encode "$2")
    if [ -n "$value" ]; then
        am_settings_set "tarnledger_$1" "$value"
    elif [ -f "$SETTINGS" ]; then
        sed -i "/^tarnledger_$1 /d" "$SETTINGS"
    fi
}

# Runs "tarnledger.sh _ROLE ARGS..." on its own, in the background with no terminal: rc kills
# service-event after 120 s, and the end of a hook or of an SSH session must not end the agent
# (the supervisor ignores SIGHUP, as the agent does).
detach() {
    local role=$1
    shift
    sh "$SELF" "_$role" "$@" < /dev/null > /dev/null 2>&1 &
}

# The add-on's folder in RAM, made by mkdir (which never follows a link) and refused when it is
# anything but a directory.
web_dir() {
    mkdir -p "$WEB_DIR" 2> /dev/null
    [ -d "$WEB_DIR" ] && [ ! -L "$WEB_DIR" ] || {
        logger -t tarnledger "refusing $WEB_DIR: not a directory; remove it" 2> /dev/null
        return 1
    }
}

# A file for the page: written in PRIVATE, then renamed into the add-on's folder in RAM (a rename
# replaces a link at the name, never follows it). Reads the content from standard input.
publish() {
    private_dir && web_dir || return 1
    cat > "$PRIVATE/$1.new" && chmod 644 "$PRIVATE/$1.new" && mv -f "$PRIVATE/$1.new" "$WEB_DIR/$1"
}

addon_version() {
    local version=
    [ -f "$ADDON_DIR/version" ] && read -r version < "$ADDON_DIR/version"
    printf '%s\n' "${version%%[!0-9.]*}"
}

# tarnledger_service.json: the service's state for the page, rewritten at every change.
state_changed() {
    printf '{\n  "module": "tarnledger",\n  "version": "%s",\n  "state": "%s",\n  "clock": "%s"\n}\n' \
        "$(addon_version)" "$(service_state)" "$(clock_state)" | publish tarnledger_service.json
}

. "$ADDON_DIR/tarnledger_service.sh"

# --- The page and its tab ------------------------------------------------------------------

# A file copied into RAM through PRIVATE (see publish).
put_in_ram() {
    cp -f "$1" "$PRIVATE/put.new" && chmod 644 "$PRIVATE/put.new" && mv -f "$PRIVATE/put.new" "$2"
}

# Our pages: the user pages that carry the page's mark.
our_pages() {
    local page
    for page in "$USER_PAGES"/user*.asp; do
        [ -f "$page" ] && grep -q -F "$PAGE_MARK" "$page" && printf '%s\n' "${page##*/}"
    done
}

# The kernel keeps showing the old file after sed replaced it: mount the copy again.
remount_menu() {
    umount "$MENU" 2> /dev/null
    mount -o bind "$MENU_COPY" "$MENU"
}

drop_tabs() {
    [ -f "$MENU_COPY" ] && grep -q -F "tabName: \"$TAB_NAME\"}" "$MENU_COPY" || return 0
    sed -i "/^{url: \"user[0-9]*\.asp\", tabName: \"$TAB_NAME\"},\$/d" "$MENU_COPY" && remount_menu
}

# Mounts the page as a user page (the one it has, or the first free one) with its tab after
# Other Settings under Tools, and its files beside it in RAM. Another version of the page (before
# an upgrade) goes first, with its tab.
mount_page() {
    local page file
    [ -f "$HELPER" ] || { event "the firmware has no $HELPER: page not mounted"; return 1; }
    private_dir && web_dir || return 1
    for page in $(our_pages); do
        cmp -s "$USER_PAGES/$page" "$ADDON_DIR/tarnledger.asp" || rm -f "$USER_PAGES/$page"
    done
    am_get_webui_page "$ADDON_DIR/tarnledger.asp"
    if [ "$am_webui_page" = none ]; then
        event "all 20 add-on pages of the web interface are taken: page not mounted"
        return 1
    fi
    for page in $(our_pages); do
        [ "$page" = "$am_webui_page" ] || rm -f "$USER_PAGES/$page"
    done
    for file in $PAGE_FILES; do
        put_in_ram "$ADDON_DIR/$file" "$WEB_DIR/$file" || return 1
    done
    put_in_ram "$ADDON_DIR/tarnledger.asp" "$USER_PAGES/$am_webui_page" || return 1
    if [ ! -f "$MENU_COPY" ]; then
        put_in_ram "$MENU" "$MENU_COPY" && mount -o bind "$MENU_COPY" "$MENU" || return 1
    fi
    drop_tabs
    sed -i "/$MENU_AFTER/a {url: \"$am_webui_page\", tabName: \"$TAB_NAME\"}," "$MENU_COPY" && remount_menu
    grep -q -F "{url: \"$am_webui_page\", tabName: \"$TAB_NAME\"}," "$MENU_COPY" ||
        event "no Tools menu found: the page is at /$am_webui_page without a tab"
    publish_verdict
    state_changed
}

unmount_page() {
    local page file
    for page in $(our_pages); do rm -f "$USER_PAGES/$page"; done
    drop_tabs
    for file in $PAGE_FILES; do rm -f "$WEB_DIR/$file"; done
}

# --- The page's requests -------------------------------------------------------------------

# tarnledger_check.json: the agent's verdict on the saved settings, shown beside the fields.
publish_verdict() {
    local verdict
    if verdict=$(check_settings "$(setting label)" "$(setting beacon)" "$(setting listen)" "$(setting api)" \
        "$(setting proxy)"); then
        printf '%s\n' "$verdict" | sed 's/</\\u003c/g' | publish tarnledger_check.json
    else
        rm -f "$WEB_DIR/tarnledger_check.json"
    fi
}

# tarnledger_answer.json: the outcome of the page's last request, numbered, so that the page tells
# a new answer from the one it saw before it asked: the service's words (ok, busy, error, nokey,
# "ok NAME TAKEN_MS") or the agent's verdict line.
answer() {
    local n=0
    [ -f "$PRIVATE/answer.n" ] && read -r n < "$PRIVATE/answer.n"
    is_number "$n" || n=0
    n=$((n + 1))
    echo "$n" > "$PRIVATE/answer.n"
    answer_json "$n" "$1" "$2" | publish tarnledger_answer.json
}

# The page's check of what is typed: the page posts it as the keys tarnledger_try_* with all the
# settings, and the check's number as tarnledger_try_n; they are judged by the agent, then
# removed from custom_settings.txt. An unchanged proxy comes as tarnledger_try_keep_proxy 1: the
# saved one is judged. The answer's action is check:N.
check_typed() {
    local label beacon listen api proxy n verdict
    label=$(setting try_label)
    beacon=$(stored try_beacon)
    listen=$(setting try_listen)
    api=$(setting try_api)
    proxy=$(setting try_proxy)
    [ "$(stored try_keep_proxy)" != 1 ] || proxy=$(setting proxy)
    n=$(stored try_n)
    is_number "$n" || n=
    [ ! -f "$SETTINGS" ] || sed -i '/^tarnledger_try_/d' "$SETTINGS"
    if verdict=$(check_settings "$label" "$beacon" "$listen" "$api" "$proxy"); then
        answer "check${n:+:$n}" "$verdict"
    else
        answer "check${n:+:$n}" error
    fi
}

# The page's request, detached from service-event: the work, then the answer.
request() {
    local rc damaged
    private_dir && web_dir || return 1
    case $1 in
        restart)
            damaged=$(damaged_settings)
            [ -z "$damaged" ] ||
                event "ignoring ${damaged}in custom_settings.txt: their lines were cut or run into another key's"
            control restart > /dev/null 2>&1
            rc=$?
            # The verdict first: the page reads it once it has the answer.
            publish_verdict
            case $rc in 0) answer restart ok ;; 2) answer restart busy ;; *) answer restart error ;; esac
            ;;
        stop)
            control stop > /dev/null 2>&1
            answer stop ok
            ;;
        once)
            if once_now; then answer once ok; else answer once error; fi
            ;;
        backup)
            answer backup "$(page_backup)"
            ;;
        backup_done)
            # The page cannot name the file to rc: the one backup served goes.
            remove_backups
            answer backup_done ok
            ;;
        check)
            check_typed
            ;;
        connection)
            answer connection "$(start_connection_check)"
            ;;
        diagnose)
            answer diagnose "$(diagnostics_for_page)"
            ;;
        diagnose_done)
            # The page cannot name the file to rc: the one served goes.
            remove_diagnostics
            answer diagnose_done ok
            ;;
    esac
}

# rc runs service-event for every rc command, waits for it and kills it after 120 s: the page's
# requests (action_script=start_tarnledger, restart_tarnledger, start_tarnledger<action>) are
# handed over at once, every other command passes by.
service_event() {
    case $2 in
        tarnledger)
            case $1 in
                start | restart) detach request restart ;;
                stop) detach request stop ;;
            esac
            ;;
        tarnledgeronce) detach request once ;;
        tarnledgerbackup) detach request backup ;;
        tarnledgerbackupdone) detach request backup_done ;;
        tarnledgercheck) detach request check ;;
        tarnledgerconnection) detach request connection ;;
        tarnledgerdiagnose) detach request diagnose ;;
        tarnledgerdiagnosedone) detach request diagnose_done ;;
    esac
    return 0
}

case $1 in
    services-start)
        mount_page
        control start > /dev/null 2>&1
        exit 0
        ;;
    wan-event)
        [ "$3" != connected ] || control start > /dev/null 2>&1
        exit 0
        ;;
    service-event)
        service_event "$2" "$3"
        exit 0
        ;;
    _request)
        request "$2"
        exit 0
        ;;
    mount)
        mount_page
        exit
        ;;
    unmount)
        unmount_page
        exit 0
        ;;
esac
web_dir || exit 1
service_command "$@"
usage
