#!/usr/bin/env python3
"""A model of the parts of Asuswrt-Merlin's firmware that a plain Merlin add-on meets, written from
the add-on interface's contract (merlin-addons-platform.md), not from the firmware's code:

- rc's hooks: /jffs/scripts/NAME run under BusyBox sh with their arguments, only when JFFS
  scripts are on (nvram jffs2_scripts=1) and the file is executable; service-event killed after
  120 s;
- the web server: pages under /www (with /www/user and /www/ext links into RAM; an add-on's page
  /www/user/userN.asp opened as /userN.asp), the template tags
  `<% get_custom_settings(); %>` and `<% nvram_get("X"); %>` in .asp pages, the bind-mounted
  menuTree.js as the kernel would show it, and POST /start_apply.htm, which replaces the whole
  custom_settings.txt from `amng_custom` and hands `action_script` to rc.

Every path lives under ROOT (the model router's file system); the model's own records live under
MODEL (nvram, the bind mounts, the system log, what rc ran). Hooks run with this process's
environment, so its PATH decides which tools they find.

    firmware.py --root ROOT --model MODEL [--port N] httpd   serves until killed; prints its URL
    firmware.py --root ROOT --model MODEL hook NAME ARGS...   runs one hook as rc does, waits
"""
import argparse
import json
import os
import re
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
LINE_MAX = 3039            # a settings line, newline included, is cut to this many bytes
KEY_MAX = 29               # longer keys are skipped when a page reads the settings
SERVICE_EVENT_LIMIT = 120  # seconds before rc kills service-event
TYPES = {".asp": "text/html; charset=utf-8", ".htm": "text/html; charset=utf-8", ".js": "text/javascript",
         ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml", ".json": "application/json",
         ".txt": "text/plain", ".gz": "application/force-download"}


def nvram(name):
    """The value the router's nvram command gives (the model's stand-in, found on PATH)."""
    out = subprocess.run(["nvram", "get", name], capture_output=True, env=os.environ)
    return out.stdout.rstrip(b"\n")


# --- custom_settings.txt -------------------------------------------------------------------

def write_settings(root: Path, amng_custom: str):
    """What start_apply.htm does with amng_custom: nothing unless it parses as a JSON object;
    then the whole file is replaced, one "key value" line per member, each line cut at LINE_MAX
    bytes (a longer one loses its newline, so the next key's line runs on after it)."""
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


def settings_for_page(root: Path) -> bytes:
    """What `<% get_custom_settings(); %>` puts into a page: only the object, or " new Object()"
    without a file. Read as the firmware reads it: in pieces of at most LINE_MAX bytes (its line
    buffer), a key up to the first blank (a line with a tab in its key is skipped), the value up
    to its next blank, keys of 30 or more bytes and empty values skipped. Nothing is escaped."""
    path = root / SETTINGS
    if not path.exists():
        return b" new Object()"
    pairs = []
    for physical in path.read_bytes().split(b"\n"):
        pieces = [physical[i:i + LINE_MAX] for i in range(0, len(physical), LINE_MAX)] or [b""]
        for line in pieces:
            key, blank, rest = line.partition(b" ")
            if not blank or b"\t" in key or len(key) > KEY_MAX:
                continue
            value = rest.lstrip(b" ").split(b" ")[0]
            if value:
                pairs.append(b'"' + key + b'":"' + value + b'"')
    return b"{" + b",".join(pairs) + b"}"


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


def render_template(page: bytes, root: Path) -> bytes:
    def tag(m):
        body = m.group(1).strip()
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

    def log_message(self, fmt, *args):
        with open(self.model / "httpd.log", "a") as log:
            log.write(f"{self.command} {self.path} {args[1] if len(args) > 1 else ''}\n")

    def send(self, code, body: bytes, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        rel = urllib.parse.unquote(url.path).lstrip("/")
        # Add-ons' pages are mounted as /www/user/userN.asp and opened as /userN.asp.
        if re.fullmatch(r"user([1-9]|1[0-9]|20)\.asp", rel):
            rel = "user/" + rel
        www = (self.root / "www").resolve()
        path = self.root / "www" / rel
        real = path.resolve()
        # Served from the firmware's /www and from RAM through its /www/user and /www/ext links.
        ram = (self.root / "tmp/var/wwwext").resolve()
        if not (real.is_relative_to(www) or real.is_relative_to(ram)) or ".." in rel.split("/"):
            return self.send(404, b"not found")
        if path == self.root / MENU:
            real = bound(self.root, self.model, path)
        if not real.is_file():
            return self.send(404, b"not found")
        body = real.read_bytes()
        suffix = real.suffix if real != path else path.suffix
        if suffix in (".asp", ".htm"):
            try:
                body = render_template(body, self.root)
            except ValueError as e:
                return self.send(500, str(e).encode())
        self.send(200, body, TYPES.get(suffix, "application/octet-stream"))

    do_HEAD = do_GET

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if url.path != "/start_apply.htm":
            return self.send(404, b"not found")
        # The web server refuses apply requests that do not come from its own pages.
        referer = urllib.parse.urlsplit(self.headers.get("Referer") or "")
        if referer.netloc != self.headers.get("Host"):
            return self.send(403, b"referer")
        if not (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
            return self.send(400, b"form expected")
        fields = dict(urllib.parse.parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True))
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
    handler = type("Handler", (Firmware,), {"root": root.resolve(), "model": model.resolve()})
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
