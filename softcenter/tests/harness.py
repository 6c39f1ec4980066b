"""A temporary SoftCenter router for the add-on's tests: the SoftCenter root, the agent's state
directory, /tmp and the dbus store under one folder. Every script runs under BusyBox ash with a
PATH that holds only what the router has: links to the test machine's BusyBox for the applets of
the router's firmware (tests.addon.base.busybox_applets) and stand-ins for the router's tools
beside BusyBox (stubs/bin: dbus, nvram, uname, and a logger that writes the system log to a file),
with SoftCenter's start-stop-daemon in /koolshare/bin (stubs/koolshare). A tool the router lacks
is "not found", as on the router. What both add-ons' tests share is tests/addon."""
import json
import shutil
from pathlib import Path

from tests.addon import base
from tests.addon.base import STUB_AGENT, agent_calls, live_pid, missing_tools, processes_with

HERE = Path(__file__).resolve().parent
ADDON = HERE.parent
MODULE = "tarnledger"
SOURCES = ADDON / MODULE
STUBS = HERE / "stubs"
SYSTEM_STUBS = STUBS / "bin"
KOOLSHARE_STUBS = STUBS / "koolshare"


def build_package(out_dir, agent=STUB_AGENT):
    """Runs the package script `make package` runs; returns the path of tarnledger.tar.gz."""
    return base.build_package(ADDON / "package.sh", out_dir, agent)


def unpack(package, where):
    """Unpacks the package into where; returns its folder there (tarnledger/)."""
    return base.unpack(package, where) / MODULE


class Router:
    """A temporary router: SoftCenter root, state directory, /tmp and dbus store under one folder.
    start_stop_daemon=False leaves SoftCenter's start-stop-daemon out of /koolshare/bin."""

    def __init__(self, root: Path, applets: Path, wrapper="", start_stop_daemon=True):
        self.root = root
        self.ks = root / "koolshare"
        for d in ("bin", "scripts", "webs", "res", "init.d"):
            (self.ks / d).mkdir(parents=True)
        shutil.copy(STUBS / "base.sh", self.ks / "scripts/base.sh")
        if start_stop_daemon:
            shutil.copy(KOOLSHARE_STUBS / "start-stop-daemon", self.ks / "bin/start-stop-daemon")
        self.state = root / "jffs/tarn_ledger"
        self.tmp = root / "tmp"
        self.upload = self.tmp / "upload"
        self.upload.mkdir(parents=True)
        self.private = self.tmp / f".{MODULE}"
        self.store = root / "dbus"
        self.nvram = root / "nvram"
        self.nvram.mkdir()
        self.argv_log = root / "agent-argv.log"
        self.syslog_file = root / "syslog"
        self.env = {
            "PATH": f"{SYSTEM_STUBS}:{applets}",
            "KSROOT": str(self.ks), "TARN_STATE_DIR": str(self.state), "TARN_TMP": str(self.tmp),
            "DBUS_STORE": str(self.store), "NVRAM_STORE": str(self.nvram), "TARN_STUB_LOG": str(self.argv_log),
            "SYSLOG_FILE": str(self.syslog_file),
            "TARN_RESTART_DELAY": "1", "TARN_AGENT_WRAPPER": wrapper, "TZ": "UTC",
        }

    def ash(self, script, *args, env=None, check=True, timeout=120):
        return base.ash(script, *args, env={**self.env, **(env or {})}, check=check, timeout=timeout)

    def service(self, *args, **kw):
        return self.ash(self.ks / f"scripts/{MODULE}_config.sh", *args, **kw)

    def web(self, action, fields=None, request_id=4711, **kw):
        """The script run as SoftCenter's web API runs it for a page's request: the fields stored in
        dbus first (an empty one deletes its key), then "ID ACTION"; waits for the script and
        returns the first line it answered with (http_response), None when it gave none."""
        for key, value in (fields or {}).items():
            if value == "":
                (self.store / key).unlink(missing_ok=True)
            else:
                self.set(**{key: value})
        answer = self.upload / str(request_id)
        answer.unlink(missing_ok=True)
        self.service(str(request_id), action, **kw)
        if not answer.exists():
            return None
        first = answer.read_text().split("\n", 1)[0]
        answer.unlink()
        return first

    def outcome(self, action, request_id=4711):
        """The outcome the script left for the page in /tmp/upload/tarnledger_answer_ACTION.json,
        when it is that request's."""
        p = self.upload / f"{MODULE}_answer_{action}.json"
        data = json.loads(p.read_text()) if p.exists() else {}
        return data["result"] if data.get("n") == request_id and data.get("action") == action else None

    def ask(self, action, fields=None, request_id=4711, **kw):
        """What the page gets for a request: the script's words when it answered with them, else
        the outcome in its file."""
        answer = self.web(action, fields, request_id, **kw)
        return answer if answer != str(request_id) else self.outcome(action, request_id)

    def dbus(self):
        return {f.name: f.read_text() for f in self.store.iterdir()} if self.store.exists() else {}

    def set(self, **keys):
        self.store.mkdir(exist_ok=True)
        for k, v in keys.items():
            (self.store / k).write_text(v)

    def set_nvram(self, **keys):
        for k, v in keys.items():
            (self.nvram / k).write_text(v)

    def calls(self, command=None):
        return agent_calls(self.argv_log, command)

    def agent_pid(self):
        return live_pid(self.state / "pid")

    def agents(self):
        """Every agent daemon running on this router's state directory."""
        return processes_with(f"run --dir {self.state}")

    def supervisor_pid(self):
        return live_pid(self.private / "supervise.pid")

    def log(self):
        p = self.upload / f"{MODULE}_log.txt"
        return p.read_text(errors="replace") if p.exists() else ""

    def syslog(self):
        return self.syslog_file.read_text() if self.syslog_file.exists() else ""

    def stop_everything(self):
        """Leaves no process behind, whatever a failed test left running; then holds the detached
        supervisor to the router's tools too."""
        if (self.ks / f"scripts/{MODULE}_config.sh").exists():
            self.service("stop", check=False)
        detached = processes_with(f"{self.ks}/scripts/{MODULE}_config.sh _")
        base.kill_all([self.supervisor_pid(), self.agent_pid(), *self.agents(), *detached])
        missing = missing_tools(self.private / "supervise.err")
        if missing:
            raise AssertionError(f"the supervisor used what the router lacks: {missing}")
