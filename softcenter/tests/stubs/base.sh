# Stand-in for SoftCenter's scripts/base.sh as the web server of the platform's contract uses it:
# a script run for a page's request gets the request's id as $1, and http_response TEXT writes
# TEXT as the first line of /tmp/upload/<id>, where the web server takes its answer from.
# ($TARN_TMP stands for /tmp in the tests.)
_http_response_id=$1
http_response() {
    printf '%s\n' "$*" > "${TARN_TMP:-/tmp}/upload/$_http_response_id"
}
