#!/usr/bin/env python3
"""A model of the parts of Asuswrt-Merlin's firmware that a plain Merlin add-on meets, written from
the add-on interface's contract (merlin-addons-platform.md, with its sections on what the web
server serves and on get_custom_settings and start_apply.htm), not from the firmware's code:

- rc's hooks: /jffs/scripts/NAME run under BusyBox sh with their arguments, only when JFFS
  scripts are on (nvram jffs2_scripts=1) and the file is executable; service-event killed after
  120 s;
- the web server: files under /www (with /www/user and /www/ext links into RAM; an add-on's page
  /www/user/userN.asp opened as /userN.asp) served by the firmware's table of file types and
  nothing else: the template types run through the `<% ... %>` engine and need the login, the raw
  types are sent as they are, with or without the login by type, every other name is a 404; a
  query string is dropped for the template types and kept in the file name for the raw ones.
  The engine knows `<% get_custom_settings(); %>` (custom_settings.txt read as the firmware reads
  it, written by json-c) and `<% nvram_get("X"); %>`; every tag it runs is recorded in
  MODEL/ej.log, and a tag it does not know fails the request. POST /start_apply.htm (login)
  replaces the whole custom_settings.txt from `amng_custom` (at most 8192 characters, valid JSON,
  lines cut at 3039) and hands `action_script` to rc. The login: POST /login.cgi with
  login_authorization = base64("admin:admin") sets the cookie asus_token, whose value the
  server also writes to MODEL/asus_token; a request of a login type without it gets the login
  page's redirect.

Every path lives under ROOT (the model router's file system); the model's own records live under
MODEL (nvram, the bind mounts, the system log, what rc ran, what the web server served). Hooks run
with this process's environment, so its PATH decides which tools they find.

    firmware.py --root ROOT --model MODEL [--port N] httpd   serves until killed; prints its URL
    firmware.py --root ROOT --model MODEL hook NAME ARGS...   runs one hook as rc does, waits
"""
import argparse
import base64
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

SETTINGS = "jffs/addons/custom_settings.txt"
MENU = "www/require/modules/menuTree.js"
LINE_MAX = 3039            # a settings line is cut to this many bytes; reading takes lines of this many
KEY_MAX = 29               # a key of more characters is skipped when a page reads the settings
VALUE_MAX = 2999           # a value is cut to this many characters when a page reads the settings
AMNG_CUSTOM_MAX = 8192     # a longer amng_custom is not saved at all
LONG_PATH = 50             # a longer path that matches no type gets the redirect page
SERVICE_EVENT_LIMIT = 120  # seconds before rc kills service-event
LOGIN = "admin:admin"
# The firmware's table of file types: (suffixes, served through the template engine, login needed,
# content type). Nothing else is served.
TEMPLATE_TYPES = (".asp", ".htm", ".html", ".js", ".mjs", ".json", ".xml")
RAW_OPEN_TYPES = (".css", ".png", ".gif", ".jpg", ".svg", ".webp", ".pac", ".gz", ".tgz", ".zip", ".ipk")
RAW_LOGIN_TYPES = (".cab", ".dict")
CONTENT_TYPES = {".asp": "text/html", ".htm": "text/html", ".html": "text/html", ".js": "text/javascript",
                 ".mjs": "text/javascript", ".json": "application/json", ".xml": "text/xml", ".css": "text/css",
                 ".png": "image/png", ".gif": "image/gif", ".jpg": "image/jpeg", ".svg": "image/svg+xml",
                 ".webp": "image/webp", ".pac": "application/x-ns-proxy-autoconfig", ".cab": "text/txt",
                 ".dict": "text/txt"}
REDIRECT_PAGE = b"<html><head><script>top.location.href='/index.asp';</script></head></html>\n"
LOGIN_REDIRECT = b"<html><head><script>top.location.href='/Main_Login.asp';</script></head></html>\n"


def file_type(path: str):
    """The table's entry for a path: ("template" | "raw", login needed), or None for no entry."""
    suffix = "." + path.rsplit(".", 1)[1].lower() if "." in path.rsplit("/", 1)[-1] else ""
    if suffix in TEMPLATE_TYPES:
        return "template", True
    if suffix in RAW_OPEN_TYPES:
        return "raw", False
    if suffix in RAW_LOGIN_TYPES:
        return "raw", True
    return None


def nvram(name):
    """The value the router's nvram command gives (the model's stand-in, found on PATH)."""
    out = subprocess.run(["nvram", "get", name], capture_output=True, env=os.environ)
    return out.stdout.rstrip(b"\n")


# --- custom_settings.txt -------------------------------------------------------------------

def write_settings(root: Path, amng_custom: str):
    """What start_apply.htm does with amng_custom: nothing when it is longer than AMNG_CUSTOM_MAX
    characters or does not parse as a JSON object; else the whole file is replaced, one
    "key value" line per member, each line cut at LINE_MAX bytes (a longer one loses its newline,
    so the next key's line runs on after it)."""
    if len(amng_custom.encode()) > AMNG_CUSTOM_MAX:
        return False
    try:
        members = json.loads(amng_custom)
    except ValueError:
        return False
    if not isinstance(members, dict):
        return False
    out = bytearray()
    for key, value in members.items():
        text = value if isinstance(value, str) else json.dumps(value)
        line = f"{key} {text}\n".encode()
        out += line[:LINE_MAX]
    path = root / SETTINGS
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(out))
    return True


def json_c_string(value: bytes) -> bytes:
    """A string as json-c writes it: " \\ / and control bytes escaped, everything else (<, >, &,
    UTF-8) as it is."""
    out = bytearray(b'"')
    named = {0x08: b"\\b", 0x09: b"\\t", 0x0a: b"\\n", 0x0c: b"\\f", 0x0d: b"\\r", 0x22: b'\\"',
             0x5c: b"\\\\", 0x2f: b"\\/"}
    for byte in value:
        if byte in named:
            out += named[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    return bytes(out + b'"')


def settings_for_page(root: Path) -> bytes:
    """What `<% get_custom_settings(); %>` puts into a page: only the object, or " new Object()"
    without a file. Read as the firmware reads it: in lines of at most LINE_MAX bytes (a longer
    line is read as several), each split as sscanf("%29s%*[ ]%2999s") splits it: a key of at most
    KEY_MAX characters followed by blanks (else the line is skipped: a longer key, a tab), then a
    value up to its next blank, cut at VALUE_MAX (no value: skipped). A key read again replaces
    its value. Written by json-c: { "k": "v", ... }, strings escaped as json_c_string does."""
    path = root / SETTINGS
    if not path.exists():
        return b" new Object()"
    pairs = {}
    for physical in path.read_bytes().split(b"\n"):
        pieces = [physical[i:i + LINE_MAX] for i in range(0, len(physical), LINE_MAX)] or [b""]
        for line in pieces:
            m = re.match(rb"\s*([^\s]{1,%d}) +\s*([^\s]+)" % KEY_MAX, line)
            if not m:
                continue
            pairs[m.group(1)] = m.group(2)[:VALUE_MAX]
    if not pairs:
        return b"{ }"
    return b"{ " + b", ".join(json_c_string(k) + b": " + json_c_string(v) for k, v in pairs.items()) + b" }"


# --- rc and the hooks ----------------------------------------------------------------------

def run_hook(root: Path, model: Path, name, *args, limit=None):
    """Runs /jffs/scripts/NAME ARGS under BusyBox sh as rc does, when JFFS scripts are on and the
    file is executable; waits for it (killing it after `limit` seconds). Returns its exit status,
    or None when it did not run."""
    hook = root / "jffs/scripts" / name
    ran = None
    if nvram("jffs2_scripts") == b"1" and hook.is_file() and os.access(hook, os.X_OK):
        proc = subprocess.Popen([shutil.which("sh"), str(hook), *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=os.environ)
        try:
            ran = proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            ran = proc.wait()
    with open(model / "rc.log", "a") as log:
        log.write(" ".join([name, *args]) + f" -> {ran}\n")
    return ran


def notify_rc(root: Path, model: Path, action_script):
    """rc receives ACTION_TARGET (start_x, restart_x, stop_x): service-event runs before rc acts
    (at most SERVICE_EVENT_LIMIT seconds), then service-event-end in the background. rc knows no
    service of an add-on, so it does nothing more."""
    m = re.fullmatch(r"(start|stop|restart)_(.+)", action_script)
    if not m:
        return
    run_hook(root, model, "service-event", m.group(1), m.group(2), limit=SERVICE_EVENT_LIMIT)
    threading.Thread(target=run_hook, args=(root, model, "service-event-end", m.group(1), m.group(2)),
                     daemon=True).start()


# --- the web server ------------------------------------------------------------------------

def bound(root: Path, model: Path, path: Path) -> Path:
    """The file the kernel shows at path: the topmost bind mount's pinned inode, else the file."""
    key = "/" + str(path.relative_to(root))
    key = key.replace("/", "%")
    stack = sorted(model.glob(f"binds/{key}.*"), key=lambda p: int(p.suffix[1:]))
    return stack[-1] if stack else path


def render_template(page: bytes, root: Path, model: Path, name: str) -> bytes:
    """The template engine: every <% ... %> in a file of a template type is run. Each run is
    recorded in MODEL/ej.log as "FILE TAG"; a tag the model does not know raises ValueError."""
    def tag(m):
        body = m.group(1).strip()
        with open(model / "ej.log", "a") as log:
            log.write(f"{name} {body.decode(errors='replace')}\n")
        if body == b"get_custom_settings();":
            return settings_for_page(root)
        n = re.fullmatch(rb'nvram_get\("([A-Za-z0-9_]+)"\);', body)
        if n:
            return nvram(n.group(1).decode())
        raise ValueError(f"template tag not modelled: {body!r}")
    return re.sub(rb"<%(.*?)%>", tag, page, flags=re.S)


class Firmware(BaseHTTPRequestHandler):
    root: Path
    model: Path
    token: str

    def log_message(self, fmt, *args):
        pass

    def served(self, code, what):
        with open(self.model / "httpd.log", "a") as log:
            log.write(f"{self.command} {self.path} {code} {what}\n")

    def send(self, code, body: bytes, ctype="text/plain", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def logged_in(self):
        cookies = (self.headers.get("Cookie") or "").split(";")
        return any(c.strip() == f"asus_token={self.token}" for c in cookies)

    def do_GET(self):
        path, query_mark, query = self.path.partition("?")
        rel = urllib.parse.unquote(path).lstrip("/")
        kind = file_type(rel)
        if kind is None:
            # No entry of the table: a 404, or the redirect page for a long path.
            if len(path) > LONG_PATH:
                self.served(200, "redirect")
                return self.send(200, REDIRECT_PAGE, "text/html")
            self.served(404, "no type")
            return self.send(404, b"not found")
        engine, login = kind
        if login and not self.logged_in():
            self.served(200, "login")
            return self.send(200, LOGIN_REDIRECT, "text/html")
        # The raw types look for the file under the whole name, query string included.
        if engine == "raw" and query_mark:
            rel += "?" + urllib.parse.unquote(query)
        # Add-ons' pages are mounted as /www/user/userN.asp and opened as /userN.asp.
        if re.fullmatch(r"user([1-9]|1[0-9]|20)\.asp", rel):
            rel = "user/" + rel
        www = (self.root / "www").resolve()
        file = self.root / "www" / rel
        real = file.resolve()
        # Served from the firmware's /www and from RAM through its /www/user and /www/ext links.
        ram = (self.root / "tmp/var/wwwext").resolve()
        if not (real.is_relative_to(www) or real.is_relative_to(ram)) or ".." in rel.split("/"):
            self.served(404, "outside")
            return self.send(404, b"not found")
        if file == self.root / MENU:
            real = bound(self.root, self.model, file)
        if not real.is_file():
            self.served(404, "missing")
            return self.send(404, b"not found")
        body = real.read_bytes()
        suffix = "." + rel.rsplit("?", 1)[0].rsplit(".", 1)[1].lower()
        if engine == "template":
            try:
                body = render_template(body, self.root, self.model, rel)
            except ValueError as e:
                self.served(500, "template")
                return self.send(500, str(e).encode())
        self.served(200, f"{engine} {'login' if login else 'open'}")
        self.send(200, body, CONTENT_TYPES.get(suffix, "application/octet-stream"))

    do_HEAD = do_GET

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        form = lambda: dict(urllib.parse.parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True))
        if url.path == "/login.cgi":
            given = form().get("login_authorization", "")
            if given != base64.b64encode(LOGIN.encode()).decode():
                return self.send(200, LOGIN_REDIRECT, "text/html")
            return self.send(200, b"<html>logged in</html>", "text/html",
                             headers=[("Set-Cookie", f"asus_token={self.token}; HttpOnly")])
        if url.path != "/start_apply.htm":
            return self.send(404, b"not found")
        if not self.logged_in():
            return self.send(200, LOGIN_REDIRECT, "text/html")
        # The web server refuses apply requests that do not come from its own pages.
        referer = urllib.parse.urlsplit(self.headers.get("Referer") or "")
        if referer.netloc != self.headers.get("Host"):
            return self.send(403, b"referer")
        if not (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
            return self.send(400, b"form expected")
        fields = form()
        with open(self.model / "apply.log", "a") as log:
            log.write(json.dumps(fields, ensure_ascii=False) + "\n")
        if "amng_custom" in fields:
            write_settings(self.root, fields["amng_custom"])
        script = fields.get("action_script", "")
        if fields.get("action_mode") == "apply" and script:
            threading.Thread(target=notify_rc, args=(self.root, self.model, script), daemon=True).start()
        wait = fields.get("action_wait", "")
        self.send(200, f"<html><body><script>var action_wait = {int(wait) if wait.isdigit() else 0};"
                       f"</script></body></html>".encode(), "text/html")


def serve(root: Path, model: Path, port: int):
    token = secrets.token_hex(16)
    (model / "asus_token").write_text(token + "\n")
    handler = type("Handler", (Firmware,), {"root": root.resolve(), "model": model.resolve(), "token": token})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    print(f"firmware httpd listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["httpd", "hook"])
    parser.add_argument("--root", required=True, type=Path)
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("args", nargs="*")
    a = parser.parse_args()
    if a.what == "httpd":
        serve(a.root, a.model, a.port)
    else:
        ran = run_hook(a.root, a.model, *a.args)
        sys.exit(0 if ran is None else ran)


if __name__ == "__main__":
    main()
