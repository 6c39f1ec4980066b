"""A model of the router's web server as a SoftCenter add-on meets it, small and written from the
platform's contract (softcenter-platform.md, "dbus and the web API" and "Files from the
browser"); each handler names the line it follows. Not the platform's code.

    server = WebServer(router)      # a harness.Router; serves on 127.0.0.1, server.url
    ...
    server.stop()

What the contract leaves open, the model decides as strictly as an add-on could meet it, and says
so: a script's request ends when the script exits, and then whatever the script left in its
process group is killed, so a process meant to outlive the request must leave the group; an
upload part whose name holds a "/" is refused."""
import json
import os
import signal
import subprocess
import threading
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


class WebServer:
    def __init__(self, router, busybox):
        self.router = router
        self.busybox = busybox
        self.requests = []
        handler = type("Handler", (_Handler,), {"model": self})
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def run_script(self, method, request_id, params):
        """ "runs a script with POST /_api/ {"id":N,"method":"M_config.sh","params":[...]}; the
        script answers with http_response from /koolshare/scripts/base.sh". The router's sh is
        BusyBox ash."""
        r = self.router
        answer = r.root / f"response.{threading.get_ident()}"
        answer.unlink(missing_ok=True)
        proc = subprocess.Popen([self.busybox, "ash", str(r.ks / "scripts" / method), str(request_id),
                                 *[str(p) for p in params]],
                                env={**r.env, "HTTP_RESPONSE_FILE": str(answer)}, cwd="/",
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            _, errors = proc.communicate(timeout=300)
        finally:
            # The request is over: what the script left behind in its group goes with it.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.requests.append({"method": method, "params": params, "stderr": errors.decode(errors="replace")})
        return answer.read_text() if answer.exists() else None


class _Handler(BaseHTTPRequestHandler):
    model = None

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        r = self.model.router
        if self.path.startswith("/_api/"):
            # "The page reads its keys with GET /_api/M_ (JSON {"result":[{...}]})"
            prefix = self.path[len("/_api/"):].split("?")[0]
            keys = {k: v for k, v in r.dbus().items() if k.startswith(prefix)}
            return self.send(200, json.dumps({"result": [keys]}))
        if self.path.startswith("/_temp/"):
            # "Files in /tmp/upload/ are served at /_temp/"
            name = self.path[len("/_temp/"):].split("?")[0]
            path = r.upload / name
            if "/" in name or not path.is_file():
                return self.send(404, "not found", "text/plain")
            return self.send(200, path.read_bytes(), "application/octet-stream")
        return self.send(404, "not found", "text/plain")

    def do_POST(self):
        r = self.model.router
        if self.path == "/_api/":
            call = json.loads(self.body())
            # The fields are stored in dbus before the script runs ("dbus set K=V").
            for key, value in (call.get("fields") or {}).items():
                r.set(**{key: str(value)})
            result = self.model.run_script(call["method"], call["id"], call.get("params") or [])
            return self.send(200, json.dumps({"id": call["id"], "result": result}))
        if self.path == "/_upload":
            # "the page posts the file as a multipart form to POST /_upload, one part whose name is
            # the file name wanted; the router's web server stores it as /tmp/upload/<that name>
            # and answers 200."
            head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
            form = BytesParser(policy=HTTP).parsebytes(head + self.body())
            if not form.is_multipart():
                return self.send(400, "not a multipart form", "text/plain")
            for part in form.iter_parts():
                name = part.get_param("name", header="content-disposition")
                if not name or "/" in name or name in (".", ".."):
                    return self.send(400, "bad part name", "text/plain")
                Path(r.upload / name).write_bytes(part.get_payload(decode=True) or b"")
            return self.send(200, "ok", "text/plain")
        return self.send(404, "not found", "text/plain")
