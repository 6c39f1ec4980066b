"""A model of the router's web server as a SoftCenter add-on meets it, small and written from the
platform's contract (softcenter-platform.md, "dbus and the web API" and "What the web server
really does"); each handler names the line it follows. Not the platform's code.

    server = WebServer(router, busybox)   # a harness.Router; serves on 127.0.0.1, server.url
    ...
    server.stop()

What the contract leaves open, the model decides as strictly as an add-on could meet it, and says
so: a file name under /_temp/ and a key prefix under /_api/ keep their query string, as the
firmware's raw files do; once a script started by a request has ended, whatever it left in its
process group is killed, so a process meant to outlive the request must leave the group; an upload
name that would leave the model router's folder is refused (on a router it writes anywhere)."""
import json
import os
import re
import signal
import subprocess
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PARAM_MAX = 14          # bytes of the one param that reaches the script
UPLOAD_NAME_MAX = 64    # bytes of an upload's file name
ANSWER_WINDOW = 1.0     # seconds the server waits for the script's http_response


class WebServer:
    def __init__(self, router, busybox, answer_window=ANSWER_WINDOW):
        self.router = router
        self.busybox = busybox
        self.answer_window = answer_window
        self.requests = []
        self.uploads = []
        handler = type("Handler", (_Handler,), {"model": self})
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def errors(self):
        """What the scripts the requests started wrote on their standard error, one text each."""
        return [Path(r["stderr"]).read_text(errors="replace") if Path(r["stderr"]).exists() else ""
                for r in self.requests]

    def store_fields(self, fields):
        """ "every member of fields is written to dbus before the script runs (an empty string
        deletes the key)" """
        r = self.router
        for key, value in fields.items():
            if value is None:
                continue
            text = value if isinstance(value, str) else json.dumps(value)
            if text == "":
                (r.store / key).unlink(missing_ok=True)
            else:
                r.set(**{key: text})

    def command_line(self, method, request_id, params):
        """ "the server builds the text /koolshare/scripts/<method> <id> <param> & ... Of params only
        the last string or integer survives, cut to 14 bytes; other types are dropped." Then "the
        text is itself used as a printf format": %% is a %, any other conversion has no argument
        to take (None: the model refuses the request). Returns bytes."""
        param = b""
        for p in params:
            if isinstance(p, str) or (isinstance(p, int) and not isinstance(p, bool)):
                param = str(p).encode()[:PARAM_MAX]
        text = b"/koolshare/scripts/%s %d %s &" % (method.encode(), request_id, param)
        if re.search(rb"%(?!%)", text.replace(b"%%", b"")):
            return None
        return text.replace(b"%%", b"%")

    def run_script(self, method, request_id, params):
        """ "hands [the text] to system(): a shell command line, unquoted, in the background". The
        router's /bin/sh is BusyBox ash: the script runs under it. Then "the server waits only
        about 1 second for [/tmp/upload/<id>], sends {"result":"<first line>"} unescaped ... and
        deletes it. If the script is slower, the answer is {"result":<id>}". Returns the body."""
        r = self.router
        text = self.command_line(method, request_id, params)
        entry = {"method": method, "params": params, "command": text, "stderr": str(r.root / f"api-{len(self.requests)}.err")}
        self.requests.append(entry)
        if text is None:
            return None
        ks = str(r.ks).encode()
        line = text.replace(b"/koolshare/scripts/", ks + b"/scripts/", 1)
        script = line.split(b" ", 1)[0]
        line = self.busybox.encode() + b" ash " + line
        with open(entry["stderr"], "wb") as errors:
            shell = subprocess.Popen([self.busybox, "ash", "-c", line], env=r.env, cwd="/", stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
        shell.wait()
        threading.Thread(target=_end_group_after, args=(shell.pid, script), daemon=True).start()
        answer = r.upload / str(request_id)
        deadline = time.monotonic() + self.answer_window
        while time.monotonic() < deadline:
            try:
                first = answer.read_bytes()
            except FileNotFoundError:
                first = b""
            if b"\n" in first:
                answer.unlink(missing_ok=True)
                return b'{"result":"' + first.split(b"\n", 1)[0] + b'"}'
            time.sleep(0.02)
        return b'{"result":%d}' % request_id

    def store_upload(self, name: bytes, data: bytes):
        """ "the stored name is the multipart part's filename="…", ... cut at 64 bytes, not filtered
        for / or ..; the file is opened with fopen("wb"): it follows a link already at that name and
        truncates a file someone else created there". False when the name would leave the model
        router."""
        r = self.router
        name = name[:UPLOAD_NAME_MAX]
        path = os.path.join(bytes(r.upload), name)
        if not os.path.realpath(path).startswith(bytes(r.root.resolve()) + b"/"):
            return False
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.uploads.append(name.decode(errors="replace"))
        return True


def _end_group_after(group, script: bytes):
    """Once no process of the group runs the script any more, kills what is left in the group."""
    deadline = time.monotonic() + 900
    while time.monotonic() < deadline:
        running = False
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                cmdline = (entry / "cmdline").read_bytes()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            if fields[0] != "Z" and int(fields[2]) == group and script in cmdline:
                running = True
                break
        if not running:
            break
        time.sleep(0.1)
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


class _Handler(BaseHTTPRequestHandler):
    model = None

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        r = self.model.router
        if self.path.startswith("/_api/"):
            # "The page reads its keys with GET /_api/M_ (JSON {"result":[{...}]})"
            prefix = self.path[len("/_api/"):]
            keys = {k: v for k, v in r.dbus().items() if k.startswith(prefix)}
            return self.send(200, json.dumps({"result": [keys]}))
        if self.path.startswith("/_temp/"):
            # "/_temp/NAME serves /tmp/upload/NAME as a plain file"
            name = self.path[len("/_temp/"):]
            path = r.upload / name
            if "/" in name or not path.is_file():
                return self.send(404, "not found", "text/plain")
            return self.send(200, path.read_bytes(), "application/octet-stream")
        return self.send(404, "not found", "text/plain")

    def do_POST(self):
        if self.path == "/_api/":
            try:
                call = json.loads(self.body())
            except ValueError:
                return self.send(400, "not JSON", "text/plain")
            request_id = call.get("id")
            request_id = request_id if isinstance(request_id, int) and not isinstance(request_id, bool) else 0
            self.model.store_fields(call.get("fields") or {})
            params = call.get("params")
            answer = self.model.run_script(str(call.get("method", "")), request_id,
                                           params if isinstance(params, list) else [])
            if answer is None:
                return self.send(500, "a % in the command line: printf without arguments", "text/plain")
            return self.send(200, answer)
        if self.path == "/_upload":
            # "the page posts the file as a multipart form to POST /_upload; the router's web server
            # stores it as /tmp/upload/<name> and answers {"status":200}"
            head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
            form = BytesParser(policy=HTTP).parsebytes(head + self.body())
            if not form.is_multipart():
                return self.send(400, "not a multipart form", "text/plain")
            for part in form.iter_parts():
                name = part.get_param("filename", header="content-disposition")
                if not name:
                    continue
                if not self.model.store_upload(name.encode("utf-8", "surrogateescape"), part.get_payload(decode=True) or b""):
                    return self.send(500, "the model does not write outside the model router", "text/plain")
            return self.send(200, json.dumps({"status": 200}))
        return self.send(404, "not found", "text/plain")
