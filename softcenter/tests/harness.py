"""A temporary SoftCenter router for the add-on's tests: the SoftCenter root, the agent's state
directory, /tmp and the dbus store under one folder. Every script runs under BusyBox ash with a
PATH that holds only what the router has: links to the test machine's BusyBox for the applets of
the router's firmware (platform/router-applets.txt) and stand-ins for the router's tools beside
BusyBox (stubs/bin: dbus, nvram, uname, and a logger that writes the system log to a file), with
SoftCenter's start-stop-daemon in /koolshare/bin (stubs/koolshare). A tool the router lacks is
"not found", as on the router. Also the package build, the development ledger and small waiting
helpers."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ADDON = HERE.parent
MODULE = "tarnledger"
SOURCES = ADDON / MODULE
STUBS = HERE / "stubs"
SYSTEM_STUBS = STUBS / "bin"
KOOLSHARE_STUBS = STUBS / "koolshare"
ROUTER_APPLETS = HERE / "platform/router-applets.txt"
BUSYBOX = shutil.which("busybox")
# How the router's ash reports a command it does not have: "SCRIPT: line N: NAME: not found".
MISSING_TOOL = re.compile(r": line \d+: ([^:\n]+): not found")
STUB_ADDRESS = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"


def wait_for(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def live_pid(pid_file: Path):
    """The process id written in pid_file when that process is alive, else None."""
    try:
        pid = int(pid_file.read_text())
    except (FileNotFoundError, ValueError, NotADirectoryError):
        return None
    return pid if alive(pid) else None


def processes_with(text):
    """Process ids whose command line holds the text (zombies excluded)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline and alive(int(entry.name)):
            found.append(int(entry.name))
    return found


def build_package(out_dir, agent=STUBS / "tarn-ledger"):
    """Runs the package script `make package` runs; returns the path of tarnledger.tar.gz."""
    result = subprocess.run(["bash", str(ADDON / "package.sh"), "--bin", str(agent), "--out", str(out_dir)],
                            capture_output=True, text=True, check=True)
    return Path(result.stdout.strip())


def unpack(package, where):
    with tarfile.open(package) as tar:
        # Python before 3.11.4 has no extraction filters; the package is our own.
        tar.extractall(where, **({"filter": "tar"} if hasattr(tarfile, "tar_filter") else {}))
    return Path(where) / MODULE


def busybox_applets(where: Path):
    """A folder of links to the test machine's BusyBox, one for each applet the router's firmware
    has (and this BusyBox knows): the only commands on the scripts' PATH besides the stand-ins."""
    where.mkdir(parents=True, exist_ok=True)
    known = set(subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True, check=True).stdout.split())
    for name in ROUTER_APPLETS.read_text().split():
        if name in known:
            (where / name).symlink_to(BUSYBOX)
    return where


def agent_wrapper(binary: Path):
    """What runs a packaged agent on this machine: TARN_AGENT_WRAPPER when set, else nothing for
    a native one and qemu for ARM."""
    if "TARN_AGENT_WRAPPER" in os.environ:
        return os.environ["TARN_AGENT_WRAPPER"]
    with open(binary, "rb") as f:
        head = f.read(20)
    if head[:4] == b"\x7fELF" and int.from_bytes(head[18:20], "little") == 40:  # EM_ARM
        qemu = shutil.which("qemu-arm-static")
        if not qemu:
            raise RuntimeError("the package holds an ARM agent and qemu-arm-static is missing")
        return qemu
    return ""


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
        self.response = root / "response"
        self.syslog_file = root / "syslog"
        self.env = {
            "PATH": f"{SYSTEM_STUBS}:{applets}",
            "KSROOT": str(self.ks), "TARN_STATE_DIR": str(self.state), "TARN_TMP": str(self.tmp),
            "DBUS_STORE": str(self.store), "NVRAM_STORE": str(self.nvram), "TARN_STUB_LOG": str(self.argv_log),
            "HTTP_RESPONSE_FILE": str(self.response), "SYSLOG_FILE": str(self.syslog_file),
            "TARN_RESTART_DELAY": "1", "TARN_AGENT_WRAPPER": wrapper, "TZ": "UTC",
        }

    def ash(self, script, *args, env=None, check=True, timeout=120):
        result = subprocess.run([BUSYBOX, "ash", str(script), *args], env={**self.env, **(env or {})},
                                capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        missing = MISSING_TOOL.findall(result.stderr)
        if missing:
            raise AssertionError(f"{script} used what the router lacks: {missing}\n{result.stderr}")
        if check and result.returncode != 0:
            raise AssertionError(f"{script} {args} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def service(self, *args, **kw):
        return self.ash(self.ks / f"scripts/{MODULE}_config.sh", *args, **kw)

    def web(self, action, *params, request_id="4711", **kw):
        self.response.unlink(missing_ok=True)
        self.service(request_id, action, *params, **kw)
        return self.response.read_text()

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
        if not self.argv_log.exists():
            return []
        calls = [line.split("\x1f")[:-1] for line in self.argv_log.read_text().splitlines()]
        return [c for c in calls if command is None or c[:1] == [command]]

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

    def detached_errors(self):
        """What the detached supervisor's shell said on its standard error."""
        p = self.private / "supervise.err"
        return p.read_text(errors="replace") if p.is_file() and not p.is_symlink() else ""

    def stop_everything(self):
        """Leaves no process behind, whatever a failed test left running; then holds the detached
        supervisor to the router's tools too."""
        if (self.ks / f"scripts/{MODULE}_config.sh").exists():
            self.service("stop", check=False)
        detached = processes_with(f"{self.ks}/scripts/{MODULE}_config.sh _")
        for pid in [self.supervisor_pid(), self.agent_pid(), *self.agents(), *detached]:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        missing = MISSING_TOOL.findall(self.detached_errors())
        if missing:
            raise AssertionError(f"the supervisor used what the router lacks: {missing}")


class DevLedger:
    """The development ledger on a free loopback port."""

    def __init__(self, binary, workdir: Path):
        self.log = workdir / "devledger.log"
        self.out = open(workdir / "devledger.out", "w+")
        self.proc = subprocess.Popen([str(binary), "--port", "0", "--log", str(self.log)],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.url = wait_for(self._listening, what="the development ledger")
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def _listening(self):
        self.out.seek(0)
        m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", self.out.read())
        if not m and self.proc.poll() is not None:
            raise AssertionError("the development ledger ended")
        return m and m.group(1)

    def requests(self):
        with self.opener.open(self.url + "/_requests", timeout=10) as r:
            return json.loads(r.read())

    def posts(self, agent):
        """(path, seq, status) of every POST the agent made, in order."""
        found = []
        for req in self.requests():
            if req.get("method") != "POST":
                continue
            try:
                payload = json.loads(req["body"])["payload"]
            except (ValueError, KeyError, TypeError):
                continue
            if payload.get("agent") == agent:
                found.append((req["path"], payload["seq"], req["status"]))
        return found

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.out.close()


def make_workdir(prefix):
    return Path(tempfile.mkdtemp(prefix=prefix))
