# Asuswrt-Merlin's firmware as a plain Merlin add-on meets it, in BusyBox sh for the virtual
# router (sourced by merlin.sh): the same model as merlin/tests/platform/firmware.py, which the
# guest cannot run, written from the add-on interface's contract (merlin-addons-platform.md):
#
#   fw_boot                  what the firmware is before any hook runs: /www read-only with its
#                            user/ and ext/ links into RAM (/tmp/var/wwwext), helper.sh
#                            (merlin/tests/platform/helper.sh) and the nvram stand-in in /usr/sbin
#   fw_hook NAME ARGS...     rc running /jffs/scripts/NAME: only with nvram jffs2_scripts=1 and an
#                            executable file, under sh; service-event killed after 120 s
#   fw_rc_boot               rc at boot: services-start once and each WAN state's wan-event (and
#                            wan-start when connected), all in the background at once
#   fw_custom_settings       what `<% get_custom_settings(); %>` puts into a page
#   fw_start_apply FIELD=VALUE...   the web server's start_apply.htm: amng_custom replaces the
#                            whole custom_settings.txt, then rc gets action_script
#   page_save FIELD=VALUE... what an add-on page does on Apply: the settings the web server gave
#                            it, its keys changed (an empty value removes the key), posted whole
#                            (JSON.stringify) with action_script=restart_tarnledger
#
# The HTTP side of the web server (templates, types, login, Referer) is not modelled here; the
# host's model and the page tests hold it. The firmware's own parts use the guest's whole BusyBox
# ($bb NAME); only what an add-on runs is held to the router's applets. MERLIN_ROOT, as in
# helper.sh, puts every path under another root (empty on the guest).

bb=${bb:-/bin/busybox}
FW_SETTINGS=$MERLIN_ROOT/jffs/addons/custom_settings.txt
FW_SCRIPTS=$MERLIN_ROOT/jffs/scripts
FW_MODEL=${FW_MODEL:-$MERLIN_ROOT/tmp/.firmware}   # the model's records: rc.log, what hooks printed
FW_LINE_MAX=3039          # a settings line, newline included, is cut to this many bytes
FW_KEY_MAX=29             # longer keys are skipped when a page reads the settings
FW_VALUE_MAX=2999         # sscanf("%29s %2999s")
FW_CUSTOM_MAX=8192        # amng_custom, an nvram-checked variable: longer writes nothing
FW_SERVICE_EVENT_LIMIT=120

# The JSON the web server and the page need, in awk: parse_object() reads the text in `s` (a
# flat object: string keys, string or literal values) into keys[1..nk] and vals[key]; a repeated
# key keeps its first place and its last value, as json-c's object does. A string stops at a
# \u0000 (the firmware handles C strings). jsonc() escapes as json-c does (", \, / and control
# bytes; not <, >, & nor UTF-8), jstr() as JSON.stringify does (", \ and control bytes).
FW_JSON_AWK='
function fail(m) { if (!failed) { failed = 1; why = m } return "" }
function ws() { while (p <= n && index(" \t\n\r", substr(s, p, 1)) > 0) p++ }
function hex4(h,   i, v, c) {
    v = 0
    for (i = 1; i <= 4; i++) {
        c = index("0123456789abcdef", tolower(substr(h, i, 1)))
        if (c == 0) return -1
        v = v * 16 + c - 1
    }
    return v
}
function utf8(cp) {
    if (cp < 128) return sprintf("%c", cp)
    if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
    if (cp < 65536) return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    return sprintf("%c%c%c%c", 240 + int(cp / 262144), 128 + int(cp / 4096) % 64, 128 + int(cp / 64) % 64, 128 + cp % 64)
}
function str(   out, c, e, cp, lo, cut) {
    if (substr(s, p, 1) != "\"") return fail("a string expected at " p)
    p++
    out = ""
    cut = 0
    while (!failed) {
        if (p > n) return fail("a string not closed")
        c = substr(s, p, 1)
        if (c == "\"") { p++; return out }
        if (c == "\\") {
            e = substr(s, p + 1, 1)
            p += 2
            if (e == "u") {
                cp = hex4(substr(s, p, 4))
                if (cp < 0) return fail("a bad \\u escape")
                p += 4
                if (cp >= 55296 && cp < 56320 && substr(s, p, 2) == "\\u") {
                    lo = hex4(substr(s, p + 2, 4))
                    if (lo >= 56320 && lo < 57344) { cp = 65536 + (cp - 55296) * 1024 + lo - 56320; p += 6 }
                }
                if (cp == 0) { cut = 1; c = "" } else c = utf8(cp)
            } else if (e == "n") c = "\n"
            else if (e == "t") c = "\t"
            else if (e == "r") c = "\r"
            else if (e == "b") c = sprintf("%c", 8)
            else if (e == "f") c = sprintf("%c", 12)
            else if (e == "\"" || e == "\\" || e == "/") c = e
            else return fail("a bad escape")
        } else {
            if (c < " ") return fail("a control byte in a string")
            p++
        }
        if (!cut) out = out c
    }
    return ""
}
function value(   c) {
    c = substr(s, p, 1)
    if (c == "\"") return str()
    if (c == "{" || c == "[") return fail("a nested value (not modelled)")
    if (match(substr(s, p), /^(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?|true|false|null)/)) {
        p += RLENGTH
        return substr(s, p - RLENGTH, RLENGTH)
    }
    return fail("a value expected at " p)
}
function put(k, v) {
    if (!(k in vals)) keys[++nk] = k
    vals[k] = v
}
function parse_object(   k, v, c) {
    n = length(s)
    p = 1
    ws()
    if (substr(s, p, 1) != "{") return fail("not an object")
    p++
    ws()
    if (substr(s, p, 1) == "}") p++
    else while (!failed) {
        ws(); k = str(); ws()
        if (failed) break
        if (substr(s, p, 1) != ":") return fail(": expected at " p)
        p++
        ws(); v = value()
        if (failed) break
        put(k, v)
        ws()
        c = substr(s, p, 1)
        p++
        if (c == "}") break
        if (c != ",") return fail(", or } expected at " (p - 1))
    }
    ws()
    if (!failed && p <= n) fail("text after the object")
}
function escape(v, slash,   out, i, c) {
    out = ""
    for (i = 1; i <= length(v); i++) {
        c = substr(v, i, 1)
        if (c == "\"" || c == "\\" || (slash && c == "/")) out = out "\\" c
        else if (c == "\n") out = out "\\n"
        else if (c == "\t") out = out "\\t"
        else if (c == "\r") out = out "\\r"
        else if (c < " " && (c in ctl)) out = out sprintf("\\u%04x", ctl[c])
        else out = out c
    }
    return out
}
function jsonc(v) { return escape(v, 1) }
function jstr(v) { return escape(v, 0) }
BEGIN { for (i = 1; i < 32; i++) ctl[sprintf("%c", i)] = i }
{ s = s (NR > 1 ? "\n" : "") $0 }
'

fw_log() { echo "$*" >> "$FW_MODEL/rc.log"; }

fw_boot() {
    $bb mkdir -p "$FW_MODEL" "$MERLIN_ROOT/tmp/var/wwwext" "$MERLIN_ROOT/www" "$MERLIN_ROOT/usr/sbin"
    $bb cp -R "$SRC/merlin/tests/platform/www/." "$MERLIN_ROOT/www/"
    $bb ln -s /tmp/var/wwwext "$MERLIN_ROOT/www/user"
    $bb ln -s /tmp/var/wwwext "$MERLIN_ROOT/www/ext"
    # The firmware's /www is a read-only file system: an add-on writes only through the links.
    $bb mount -o bind "$MERLIN_ROOT/www" "$MERLIN_ROOT/www" &&
        $bb mount -o remount,bind,ro "$MERLIN_ROOT/www" || return 1
    $bb cp "$SRC/merlin/tests/platform/helper.sh" "$MERLIN_ROOT/usr/sbin/helper.sh"
    # nvram: the model's stand-in (a Merlin router with the add-on interface, JFFS scripts on,
    # the clock set); its store in FW_MODEL.
    $bb cp "$SRC/merlin/tests/stubs/nvram" "$MERLIN_ROOT/usr/sbin/nvram" && $bb chmod 755 "$MERLIN_ROOT/usr/sbin/nvram"
    export MODEL_DIR=$FW_MODEL
}

fw_hook() {
    local name=$1 hook=$FW_SCRIPTS/$1 rc
    shift
    if [ "$(nvram get jffs2_scripts)" != 1 ] || [ ! -f "$hook" ] || [ ! -x "$hook" ]; then
        fw_log "$name $* -> not run"
        return 0
    fi
    if [ "$name" = service-event ]; then
        $bb timeout -s KILL $FW_SERVICE_EVENT_LIMIT sh "$hook" "$@" < /dev/null >> "$FW_MODEL/hooks.out" 2>&1
    else
        sh "$hook" "$@" < /dev/null >> "$FW_MODEL/hooks.out" 2>&1
    fi
    rc=$?
    fw_log "$name $* -> $rc"
    return $rc
}

# rc at boot: every hook in the background, overlapping; returns when all of them have ended.
fw_rc_boot() {
    local pids= state
    fw_hook services-start & pids="$pids $!"
    for state in init connecting connected; do
        fw_hook wan-event 0 $state & pids="$pids $!"
    done
    fw_hook wan-start 0 & pids="$pids $!"
    # A lease renewed at once: connected again.
    fw_hook wan-event 0 connected & pids="$pids $!"
    wait $pids
}

# rc receiving ACTION_TARGET: service-event before rc acts, then service-event-end in the
# background; rc knows no service of an add-on, so it does nothing more.
fw_notify_rc() {
    local action=${1%%_*} target=${1#*_}
    case $action in start | stop | restart) ;; *) return 0 ;; esac
    [ -n "$target" ] && [ "$target" != "$1" ] || return 0
    fw_hook service-event "$action" "$target"
    fw_hook service-event-end "$action" "$target" &
}

fw_custom_settings() {
    [ -f "$FW_SETTINGS" ] || { printf ' new Object()'; return 0; }
    $bb awk -v line_max=$FW_LINE_MAX -v key_max=$FW_KEY_MAX -v value_max=$FW_VALUE_MAX "$FW_JSON_AWK"'
    # Read as the firmware reads it: in pieces of at most line_max bytes (its line buffer), a key
    # up to the first blank (a line with a tab in its key is skipped), the value after the blanks
    # up to its next blank and at most value_max bytes, keys longer than key_max and empty
    # values skipped; written as json-c writes an object.
    END {
        split(s, lines, "\n")
        count = (s == "") ? 0 : NR
        for (l = 1; l <= count; l++) {
            line = lines[l]
            do {
                piece = substr(line, 1, line_max)
                line = substr(line, line_max + 1)
                sp = index(piece, " ")
                if (!sp) continue
                key = substr(piece, 1, sp - 1)
                if (index(key, "\t") || length(key) > key_max) continue
                rest = substr(piece, sp + 1)
                sub(/^[ \t\r\v\f]+/, "", rest)
                match(rest, /[ \t\r\v\f]/)
                v = RSTART ? substr(rest, 1, RSTART - 1) : rest
                v = substr(v, 1, value_max)
                if (v != "") put(key, v)
            } while (line != "")
        }
        printf "{"
        for (i = 1; i <= nk; i++) printf "%s \"%s\": \"%s\"", (i > 1 ? "," : ""), jsonc(keys[i]), jsonc(vals[keys[i]])
        printf " }"
    }' "$FW_SETTINGS"
}

# fw_start_apply FIELD=VALUE...: the form's fields as the web server has them after decoding.
fw_start_apply() {
    local field custom= has_custom= mode= script= new
    for field; do
        case $field in
            amng_custom=*) custom=${field#*=}; has_custom=1 ;;
            action_mode=*) mode=${field#*=} ;;
            action_script=*) script=${field#*=} ;;
        esac
    done
    echo "start_apply.htm $*" >> "$FW_MODEL/apply.log"
    if [ -n "$has_custom" ]; then
        if [ "$(printf '%s' "$custom" | $bb wc -c)" -gt $FW_CUSTOM_MAX ]; then
            fw_log "amng_custom over $FW_CUSTOM_MAX characters: nothing written"
        else
            # Nothing unless it parses as an object; then the whole file is replaced, one
            # "key value" line per member, each line cut at FW_LINE_MAX bytes (a longer one loses
            # its newline, so the next key runs on after it).
            new=$FW_MODEL/custom_settings.new
            if printf '%s' "$custom" | $bb awk -v line_max=$FW_LINE_MAX "$FW_JSON_AWK"'
                END {
                    parse_object()
                    if (failed) { print "amng_custom: " why > "/dev/stderr"; exit 1 }
                    for (i = 1; i <= nk; i++) {
                        line = keys[i] " " vals[keys[i]] "\n"
                        printf "%s", substr(line, 1, line_max)
                    }
                }' > "$new" 2>> "$FW_MODEL/rc.log"; then
                $bb mkdir -p "${FW_SETTINGS%/*}" && $bb cat "$new" > "$FW_SETTINGS"
            else
                fw_log "amng_custom does not parse: nothing written"
            fi
            $bb rm -f "$new"
        fi
    fi
    [ "$mode" != apply ] || [ -z "$script" ] || fw_notify_rc "$script" &
}

# page_save FIELD=VALUE...: tarnledger_KEY=VALUE as the page has them to save.
page_save() {
    local object json
    object=$(fw_custom_settings)
    [ "$object" != " new Object()" ] || object="{}"
    json=$(printf '%s' "$object" | FW_CHANGES=$(printf '%s\n' "$@") $bb awk "$FW_JSON_AWK"'
        END {
            parse_object()
            if (failed) { print "the page: " why > "/dev/stderr"; exit 1 }
            m = split(ENVIRON["FW_CHANGES"], change, "\n")
            for (i = 1; i <= m; i++) {
                eq = index(change[i], "=")
                if (!eq) continue
                k = substr(change[i], 1, eq - 1)
                v = substr(change[i], eq + 1)
                if (v != "") { put(k, v); continue }
                if (!(k in vals)) continue
                delete vals[k]
                for (j = 1; j <= nk; j++) if (keys[j] == k) break
                for (; j < nk; j++) keys[j] = keys[j + 1]
                nk--
            }
            printf "{"
            for (i = 1; i <= nk; i++) printf "%s\"%s\":\"%s\"", (i > 1 ? "," : ""), jstr(keys[i]), jstr(vals[keys[i]])
            printf "}"
        }') || return 1
    fw_start_apply action_mode=apply action_script=restart_tarnledger action_wait=2 "amng_custom=$json"
}
