"""What both add-ons' tests need, whatever the platform: waiting with a deadline, processes, the
development ledger on a free port, a PATH of only the router's BusyBox applets, what runs a
packaged agent on this machine, the router's shell, and the package scripts."""
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# The applets of a Merlin HND router's BusyBox, the firmware both add-ons run on (the virtual
# router reads the same list).
ROUTER_APPLETS = REPO / "softcenter/tests/platform/router-applets.txt"
# The stand-in agent: records its argument vectors and acts out the commands the scripts run.
STUB_AGENT = Path(__file__).resolve().parent / "stubs/tarn-ledger"
STUB_ADDRESS = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"
BUSYBOX = shutil.which("busybox")
# How the router's ash reports a command it does not have: "SCRIPT: line N: NAME: not found".
MISSING_TOOL = re.compile(r": line \d+: ([^:\n]+): not found")


def wait_for(predicate, timeout=15.0, what="condition"):
    """The first true value of predicate(), polled until the deadline; AssertionError after it."""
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


def kill_all(pids):
    """SIGKILL to each process id given (None and gone ones skipped)."""
    for pid in pids:
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def missing_tools(stderr_file: Path):
    """The tools a detached script's shell reported missing on its standard error (saved in a file)."""
    if not stderr_file.is_file() or stderr_file.is_symlink():
        return []
    return MISSING_TOOL.findall(stderr_file.read_text(errors="replace"))


def make_workdir(prefix, parent=None):
    return Path(tempfile.mkdtemp(prefix=prefix, dir=parent))


def build_package(package_script: Path, out_dir, agent=STUB_AGENT):
    """Runs an add-on's package script as `make package` does; returns the path it prints."""
    result = subprocess.run(["bash", str(package_script), "--bin", str(agent), "--out", str(out_dir)],
                            capture_output=True, text=True, check=True)
    return Path(result.stdout.strip())


def unpack(package, where):
    """Unpacks a package into where; returns where."""
    with tarfile.open(package) as tar:
        # Python before 3.11.4 has no extraction filters; the package is our own.
        tar.extractall(where, **({"filter": "tar"} if hasattr(tarfile, "tar_filter") else {}))
    return Path(where)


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


def ash(script, *args, env, check=True, timeout=120, cwd=None):
    """SCRIPT ARGS under the router's shell (BusyBox ash) with exactly the environment env. A tool
    the router lacks fails the test; so does a non-zero exit unless check=False."""
    result = subprocess.run([BUSYBOX, "ash", str(script), *args], env=env, capture_output=True, text=True,
                            timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)
    missing = MISSING_TOOL.findall(result.stderr)
    if missing:
        raise AssertionError(f"{script} used what the router lacks: {missing}\n{result.stderr}")
    if check and result.returncode != 0:
        raise AssertionError(f"{script} {args} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def ash_line(command, env):
    """One command line under the router's shell."""
    return subprocess.run([BUSYBOX, "ash", "-c", command], env=env, capture_output=True, text=True, check=True,
                          stdin=subprocess.DEVNULL)


def agent_calls(argv_log: Path, command=None):
    """The stand-in agent's recorded argument vectors (each argument followed by 0x1f, one call a
    line), those of one command when given."""
    if not argv_log.exists():
        return []
    calls = [line.split("\x1f")[:-1] for line in argv_log.read_text().splitlines()]
    return [c for c in calls if command is None or c[:1] == [command]]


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


def cut_restore_after_key_json(agent, state: Path, archive: Path, new_key_json: bytes):
    """The agent's restore of archive (with --replace) into state, ended (SIGKILL, the test hook
    TARN_TEST_JOURNAL_STEP of builds with process tests) right after it put the archive's key.json
    in place, before key.pass: each step is tried on a fresh copy of state until one leaves that.
    Returns the step."""
    pristine = state.with_name(state.name + ".pristine")
    shutil.copytree(state, pristine, symlinks=True)
    old_pass = (state / "key.pass").read_bytes()
    try:
        for step in range(1, 80):
            shutil.rmtree(state)
            shutil.copytree(pristine, state, symlinks=True)
            subprocess.run([str(agent), "restore", "--dir", str(state), str(archive), "--replace"],
                           env={**os.environ, "TARN_TEST_JOURNAL_STEP": str(step)}, capture_output=True, timeout=120)
            if (state / "key.json").read_bytes() == new_key_json and (state / "key.pass").read_bytes() == old_pass:
                return step
        raise AssertionError("no step of the restore left the new key.json beside the old key.pass")
    finally:
        shutil.rmtree(pristine)
