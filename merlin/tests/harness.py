"""A temporary plain Merlin router for the add-on's tests: the router's file system under one
folder (/jffs with its hooks and custom_settings.txt, /www with the menu and the links into RAM,
/tmp, the firmware's helper.sh), the firmware's model beside it (platform/firmware.py: rc's hooks
and the web server; stand-ins for nvram, mount, umount, df, uname and logger), and PATH holding
only the router's BusyBox applets (links to this machine's BusyBox), so that a tool the router
lacks fails the test. What both add-ons' tests share (waiting, processes, the development ledger,
the router's shell) is tests/addon."""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

if __name__ == "__main__":   # run as the page test's model router: the tests' one import root
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from merlin.tests.platform import firmware  # noqa: E402  (the model of the firmware)
from tests.addon import base  # noqa: E402
from tests.addon.base import STUB_AGENT, agent_wrapper, live_pid, missing_tools, processes_with  # noqa: E402

HERE = Path(__file__).resolve().parent
ADDON = HERE.parent
REPO = ADDON.parent
PLATFORM = HERE / "platform"
STUBS = HERE / "stubs"
FOLDER = "tarnledger-merlin"


def build_package(out_dir, agent=STUB_AGENT):
    """Runs the package script `make package` runs; returns the path of tarnledger-merlin.tar.gz."""
    return base.build_package(ADDON / "package.sh", out_dir, agent)


def unpack(package, where):
    """Unpacks the package into where; returns its folder there (tarnledger-merlin/)."""
    return base.unpack(package, where) / FOLDER


class Merlin:
    """A plain Merlin router in a folder: ROOT is its file system, MODEL the firmware's records."""

    def __init__(self, where: Path, applets: Path, wrapper=""):
        self.root = where / "root"
        self.model = where / "model"
        self.model.mkdir(parents=True)
        for d in ("jffs/scripts", "jffs/addons", "tmp/var/wwwext", "usr/sbin"):
            (self.root / d).mkdir(parents=True)
        shutil.copytree(PLATFORM / "www", self.root / "www")
        for link in ("user", "ext"):
            (self.root / "www" / link).symlink_to(self.root / "tmp/var/wwwext")
        shutil.copy(PLATFORM / "helper.sh", self.root / "usr/sbin/helper.sh")
        self.addon = self.root / "jffs/addons/tarnledger"
        self.state = self.root / "jffs/tarn_ledger"
        self.scripts = self.root / "jffs/scripts"
        self.settings_file = self.root / firmware.SETTINGS
        self.web = self.root / "tmp/var/wwwext/tarnledger"
        self.argv_log = where / "agent-argv.log"
        self.env = {
            "PATH": f"{STUBS}:{applets}", "MERLIN_ROOT": str(self.root), "MODEL_DIR": str(self.model),
            "TARN_AGENT_WRAPPER": wrapper, "TARN_STUB_LOG": str(self.argv_log), "TARN_RESTART_DELAY": "1",
            "TZ": "UTC", "HOME": str(self.root / "tmp"),
            # The flash's free space; the sanitizer run gives its 44 MiB agent more room.
            "MODEL_JFFS_FREE_KB": os.environ.get("MODEL_JFFS_FREE_KB", "40960"),
        }
        self.httpd = None

    # --- running things as the router does ---

    def ash(self, script, *args, env=None, check=True, timeout=120):
        return base.ash(script, *args, env={**self.env, **(env or {})}, check=check, timeout=timeout,
                        cwd=self.root / "tmp")

    def ash_line(self, command):
        """One command line under the router's shell."""
        return base.ash_line(command, self.env)

    def service(self, *args, **kw):
        return self.ash(self.addon / "tarnledger.sh", *args, **kw)

    def install(self, package, **kw):
        """Unpacks the package into /tmp and runs its installer, as the README says."""
        shutil.rmtree(self.root / "tmp" / FOLDER, ignore_errors=True)
        return self.ash(unpack(package, self.root / "tmp") / "install.sh", **kw)

    def uninstall(self, *args, **kw):
        return self.ash(self.addon / "uninstall.sh", *args, **kw)

    def hook(self, name, *args, background=False):
        """rc running /jffs/scripts/NAME ARGS (in the background: returns the process)."""
        command = [sys.executable, str(PLATFORM / "firmware.py"), "--root", str(self.root),
                   "--model", str(self.model), "hook", name, *args]
        if background:
            return subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)

    def nvram(self, **values):
        (self.model / "nvram").mkdir(exist_ok=True)
        for k, v in values.items():
            (self.model / "nvram" / k).write_text(v)

    # --- the web server ---

    def start_httpd(self):
        """Starts the firmware's web server and logs in (self.get and self.apply carry the login's
        cookie; self.get(..., login=False) asks as someone who has not logged in)."""
        self.httpd = subprocess.Popen([sys.executable, str(PLATFORM / "firmware.py"), "--root", str(self.root),
                                       "--model", str(self.model), "httpd"], env=self.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
        line = self.httpd.stdout.readline()
        if "listening on" not in line:
            raise AssertionError(f"the firmware's web server did not start: {line}")
        self.url = line.split()[-1]
        self.anonymous = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPCookieProcessor())
        login = urllib.parse.urlencode({"login_authorization": base64.b64encode(firmware.LOGIN.encode()).decode()})
        with self.opener.open(self.url + "/login.cgi", data=login.encode(), timeout=30) as r:
            r.read()
        self.token = (self.model / "asus_token").read_text().strip()

    def get(self, path, login=True):
        try:
            with (self.opener if login else self.anonymous).open(self.url + path, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def apply(self, page, **fields):
        """POST /start_apply.htm as the page does, from the page."""
        body = urllib.parse.urlencode(fields).encode()
        req = urllib.request.Request(self.url + "/start_apply.htm", data=body, headers={
            "Content-Type": "application/x-www-form-urlencoded", "Referer": f"{self.url}/{page}"})
        with self.opener.open(req, timeout=30) as r:
            return r.status

    def page_settings(self, page):
        """The custom_settings object the web server puts into the page, as the page's script
        reads it (tarnledger_merlin.js: up to the statement after it)."""
        status, body = self.get("/" + page)
        assert status == 200, (status, body)
        m = re.search(r"var custom_settings = ([\s\S]*?);\s*var tarnLedgerRouter = ", body.decode())
        assert m, body
        value = m.group(1).strip()
        return {} if value == "new Object()" else json.loads(value)

    # --- what the router holds ---

    def settings_lines(self):
        return self.settings_file.read_bytes().splitlines(keepends=True) if self.settings_file.exists() else []

    def our_page(self):
        """The user page that holds the add-on's page, or None."""
        for n in range(1, 21):
            page = self.root / f"www/user/user{n}.asp"
            if page.exists() and b'id="tarnledger_page"' in page.read_bytes():
                return page.name
        return None

    def served_menu(self):
        """menuTree.js as the web server serves it (through the bind mount)."""
        status, body = self.get("/require/modules/menuTree.js") if self.httpd else (200, firmware.bound(
            self.root, self.model, self.root / firmware.MENU).read_bytes())
        return body.decode()

    def agents(self):
        return processes_with(f"run --dir {self.state}")

    def supervisor_pid(self):
        return live_pid(self.root / "tmp/tarnledger/supervise.pid")

    def answer(self):
        p = self.web / "tarnledger_answer.json"
        return json.loads(p.read_text()) if p.exists() else None

    def syslog(self):
        p = self.model / "syslog"
        return p.read_text() if p.exists() else ""

    def reboot(self):
        """What a reboot does to the router's state: every process of the add-on ends, RAM (/tmp,
        with the pages under /www/user and the menu's copy) is empty, no bind mount is left."""
        self.kill_addon()
        for p in (self.root / "tmp").iterdir():
            shutil.rmtree(p) if p.is_dir() and not p.is_symlink() else p.unlink()
        (self.root / "tmp/var/wwwext").mkdir(parents=True)
        shutil.rmtree(self.model / "binds", ignore_errors=True)

    def kill_addon(self):
        base.kill_all([self.supervisor_pid(), *self.agents(), *processes_with(f"{self.addon}/tarnledger.sh")])

    def stop_everything(self):
        """Leaves no process behind, whatever a failed test left running; then holds the detached
        supervisor to the router's tools too."""
        self.kill_addon()
        missing = missing_tools(self.root / "tmp/tarnledger/supervise.err")
        if missing:
            raise AssertionError(f"the supervisor used what the router lacks: {missing}")
        if self.httpd:
            self.httpd.kill()
            self.httpd.wait()
            self.httpd.stdout.close()
            self.httpd = None


OTHER_HOOKS = {
    "services-start": b"#!/bin/sh\n/jffs/scripts/otheraddon startup & # otheraddon\n",
    # Written by hand without a final line feed.
    "wan-event": b'#!/bin/sh\n/jffs/addons/otheraddon/otheraddon.sh wan "$@" # otheraddon',
}
OTHER_SETTINGS = b"otheraddon_enable 1\notheraddon_server 10.0.0.5:53\notheraddon_version 2.1\n"
OTHER_PAGE = b"<html><body>another add-on's page</body></html>\n"


def other_addon(router: Merlin):
    """Another add-on already on the router: its hook lines, its settings, its page as user1.asp
    and that page's tab in the bind-mounted menu. Returns what of it must survive untouched."""
    for name, text in OTHER_HOOKS.items():
        (router.scripts / name).write_bytes(text)
        (router.scripts / name).chmod(0o755)
    router.settings_file.write_bytes(OTHER_SETTINGS)
    mount_other_page(router)
    return other_state(router)


def mount_other_page(router: Merlin):
    """What the other add-on's services-start does at every boot: its page and its tab."""
    (router.root / "www/user/user1.asp").write_bytes(OTHER_PAGE)
    if (router.root / "tmp/menuTree.js").exists():
        menu = (router.root / "tmp/menuTree.js").read_text()
    else:
        menu = (router.root / firmware.MENU).read_text()
    menu = menu.replace(
        '{url: "Tools_OtherSettings.asp", tabName: "Other Settings"},\n',
        '{url: "Tools_OtherSettings.asp", tabName: "Other Settings"},\n{url: "user1.asp", tabName: "Other"},\n')
    (router.root / "tmp/menuTree.js").write_text(menu)
    router.ash_line(f'umount "{router.root / firmware.MENU}" 2>/dev/null; '
                    f'mount -o bind "{router.root}/tmp/menuTree.js" "{router.root / firmware.MENU}"')


def other_state(router: Merlin):
    # Its lines, each as it was (a line feed added after the last one does not change it).
    hooks = {name: (router.scripts / name).read_bytes().splitlines() if (router.scripts / name).exists() else None
             for name in OTHER_HOOKS}
    settings = [line for line in router.settings_lines() if line.startswith(b"otheraddon_")]
    page = router.root / "www/user/user1.asp"
    return {"hooks": hooks, "settings": settings, "page": page.read_bytes() if page.exists() else None,
            "tab": '{url: "user1.asp", tabName: "Other"},' in router.served_menu()}


def serve(where: Path, agent: Path):
    """For the page test: a router in `where` with the package (around `agent`) installed beside
    another add-on and the firmware's web server running. Prints one JSON line (url, root, model,
    page, token: the value of the login's cookie asus_token); then takes commands from standard
    input, one a line, and answers each with a line: "stop" stops the agent. Stops everything when
    standard input closes."""
    where.mkdir(parents=True, exist_ok=True)
    applets = base.busybox_applets(where / "busybox")
    package = build_package(where / "dist", agent=agent)
    router = Merlin(where / "router", applets, wrapper=agent_wrapper(agent))
    try:
        other_addon(router)
        router.install(package)
        router.start_httpd()
        print(json.dumps({"url": router.url, "root": str(router.root), "model": str(router.model),
                          "page": router.our_page(), "token": router.token}), flush=True)
        for line in sys.stdin:
            if line.strip() == "stop":
                router.service("stop", check=False)
            print("done", flush=True)
    finally:
        router.stop_everything()


if __name__ == "__main__":
    if sys.argv[1:2] != ["serve"] or len(sys.argv) not in (3, 4):
        sys.exit("usage: harness.py serve DIR [AGENT]")
    serve(Path(sys.argv[2]), Path(sys.argv[3]) if len(sys.argv) == 4 else STUB_AGENT)
