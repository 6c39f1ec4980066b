# Stand-in for SoftCenter's scripts/base.sh: the web API's answer goes to a file.
http_response() {
    printf '%s' "$1" > "${HTTP_RESPONSE_FILE:?HTTP_RESPONSE_FILE not set}"
}
