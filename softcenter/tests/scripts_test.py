#!/usr/bin/env python3
"""The add-on's package and shell scripts, run under BusyBox ash against a temporary SoftCenter
router: stand-ins for dbus, nvram and uname, BusyBox's applets before the host's tools, and a
stand-in agent that records its argument vectors (the real host binary where one is named)."""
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
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ADDON = HERE.parent
STUBS = HERE / "stubs"
ADDRESS = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"
EXECUTABLE = {"install.sh", "uninstall.sh", "bin/tarn-ledger", "scripts/tarn_ledger_config.sh",
              "init.d/S99tarn_ledger.sh"}
PAYLOAD = EXECUTABLE | {"webs/Module_tarn_ledger.asp", "res/icon-tarn_ledger.png",
                        "res/tarn_ledger.js", "version"}
INSTALLED = {"bin/tarn-ledger": 0o755, "scripts/tarn_ledger_config.sh": 0o755,
             "init.d/S99tarn_ledger.sh": 0o755, "scripts/uninstall_tarn_ledger.sh": 0o755,
             "webs/Module_tarn_ledger.asp": 0o644, "res/icon-tarn_ledger.png": 0o644,
             "res/tarn_ledger.js": 0o644}
HOSTILE_LABEL = "$(touch {p}/a) `touch {p}/b` \"q\" 'x'; touch {p}/c"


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


def build_package(out_dir, agent=STUBS / "tarn-ledger"):
    result = subprocess.run(["bash", str(ADDON / "package.sh"), "--bin", str(agent), "--out", str(out_dir)],
                            capture_output=True, text=True, check=True)
    return Path(result.stdout.strip())


class Router:
    """A temporary router: SoftCenter root, state directory, /tmp and dbus store under one folder."""

    def __init__(self, root: Path, applets: Path):
        self.root = root
        self.ks = root / "koolshare"
        for d in ("bin", "scripts", "webs", "res", "init.d"):
            (self.ks / d).mkdir(parents=True)
        shutil.copy(STUBS / "base.sh", self.ks / "scripts/base.sh")
        self.state = root / "jffs/tarn_ledger"
        self.tmp = root / "tmp"
        self.tmp.mkdir()
        self.store = root / "dbus"
        self.argv_log = root / "agent-argv.log"
        self.response = root / "response"
        self.env = {
            "PATH": f"{STUBS}:{applets}:{Path(sys.executable).parent}:/usr/bin:/bin",
            "KSROOT": str(self.ks), "TARN_STATE_DIR": str(self.state), "TARN_TMP": str(self.tmp),
            "DBUS_STORE": str(self.store), "TARN_STUB_LOG": str(self.argv_log),
            "HTTP_RESPONSE_FILE": str(self.response), "TARN_RESTART_DELAY": "1",
        }

    def ash(self, script, *args, env=None, check=True):
        result = subprocess.run(["busybox", "ash", str(script), *args], env={**self.env, **(env or {})},
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise AssertionError(f"{script} {args} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def service(self, *args, **kw):
        return self.ash(self.ks / "scripts/tarn_ledger_config.sh", *args, **kw)

    def web(self, action, request_id="4711"):
        self.response.unlink(missing_ok=True)
        self.service(request_id, action)
        return self.response.read_text()

    def dbus(self):
        return {f.name: f.read_text() for f in self.store.iterdir()} if self.store.exists() else {}

    def set(self, **keys):
        self.store.mkdir(exist_ok=True)
        for k, v in keys.items():
            (self.store / k).write_text(v)

    def calls(self, command=None):
        if not self.argv_log.exists():
            return []
        calls = [line.split("\x1f")[:-1] for line in self.argv_log.read_text().splitlines()]
        return [c for c in calls if command is None or c[:1] == [command]]

    def agent_pid(self):
        try:
            pid = int((self.state / "pid").read_text())
        except (FileNotFoundError, ValueError):
            return None
        return pid if alive(pid) else None

    def supervisor_pid(self):
        try:
            pid = int((self.tmp / "tarn_ledger_supervisor.pid").read_text())
        except (FileNotFoundError, ValueError):
            return None
        return pid if alive(pid) else None

    def log(self):
        p = self.tmp / "tarn_ledger.log"
        return p.read_text() if p.exists() else ""

    def stop_everything(self):
        """Leaves no process behind, whatever a failed test left running."""
        if (self.ks / "scripts/tarn_ledger_config.sh").exists():
            self.service("stop", check=False)
        for pid in (self.supervisor_pid(), self.agent_pid()):
            if pid:
                os.kill(pid, signal.SIGKILL)


class AddonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-addon-"))
        cls.applets = cls.work / "busybox"
        cls.applets.mkdir()
        busybox = shutil.which("busybox")
        for name in subprocess.run([busybox, "--list"], capture_output=True, text=True).stdout.split():
            (cls.applets / name).symlink_to(busybox)
        cls.package = build_package(cls.work / "dist")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="router-", dir=self.work))
        self.router = Router(self.dir, self.applets)
        self.addCleanup(self.router.stop_everything)

    def unpack(self, where=None):
        where = where or self.dir / "upload"
        with tarfile.open(self.package) as tar:
            # Python before 3.11.4 has no extraction filters; the package is our own.
            tar.extractall(where, **({"filter": "tar"} if hasattr(tarfile, "tar_filter") else {}))
        return where / "tarn_ledger"

    def install(self, **kw):
        return self.router.ash(self.unpack() / "install.sh", **kw)

    def test_package_is_reproducible_and_verifiable(self):
        again = build_package(self.dir / "again")
        self.assertEqual(self.package.name, "tarn_ledger_1.0.0_hnd.tar.gz")
        self.assertEqual(self.package.read_bytes(), again.read_bytes())

        with tarfile.open(self.package) as tar:
            members = tar.getmembers()
        names = [m.name for m in members]
        self.assertEqual(names, sorted(names))
        files = {m.name.removeprefix("tarn_ledger/"): m for m in members if m.isfile()}
        self.assertEqual(set(files), PAYLOAD | {"manifest.sha256"})
        for m in members:
            self.assertTrue(m.name == "tarn_ledger" or m.name.startswith("tarn_ledger/"), m.name)
            self.assertEqual((m.uid, m.gid, m.mtime), (0, 0, 0), m.name)
            want = 0o755 if m.isdir() or m.name.removeprefix("tarn_ledger/") in EXECUTABLE else 0o644
            self.assertEqual(m.mode, want, m.name)

        unpacked = self.unpack()
        self.assertEqual((unpacked / "version").read_text(), "1.0.0\n")
        listed = [line.split("  ", 1)[1] for line in (unpacked / "manifest.sha256").read_text().splitlines()]
        self.assertEqual(set(listed), PAYLOAD)
        check = subprocess.run(["busybox", "sha256sum", "-c", "manifest.sha256"], cwd=unpacked,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_fresh_install_copies_files_and_registers_the_module(self):
        out = self.install()
        self.assertIn("installed", out.stdout)
        for path, mode in INSTALLED.items():
            self.assertEqual((self.router.ks / path).stat().st_mode & 0o7777, mode, path)
        self.assertEqual((self.router.ks / "res/tarn_ledger.js").read_bytes(),
                         (ADDON / "tarn_ledger/res/tarn_ledger.js").read_bytes())
        keys = self.router.dbus()
        self.assertEqual(keys["softcenter_module_tarn_ledger_install"], "1")
        self.assertEqual(keys["softcenter_module_tarn_ledger_version"], "1.0.0")
        self.assertEqual(keys["softcenter_module_tarn_ledger_name"], "tarn_ledger")
        self.assertTrue(keys["softcenter_module_tarn_ledger_title"])
        self.assertTrue(keys["softcenter_module_tarn_ledger_description"])
        # Not enabled yet: nothing started, no identity made.
        self.assertIsNone(self.router.supervisor_pid())
        self.assertFalse(self.router.state.exists())

    def test_install_refuses_a_damaged_package_or_a_wrong_router(self):
        def damage_page(pkg):
            with open(pkg / "webs/Module_tarn_ledger.asp", "a") as f:
                f.write("<script>evil()</script>")

        def unlist_binary(pkg):
            manifest = pkg / "manifest.sha256"
            manifest.write_text("".join(line + "\n" for line in manifest.read_text().splitlines()
                                        if not line.endswith("bin/tarn-ledger")))

        def no_softcenter(pkg):
            (self.router.ks / "scripts/base.sh").unlink()

        cases = [
            ("damaged file", damage_page, {}, "does not match"),
            ("file left out of the manifest", unlist_binary, {}, "not in manifest"),
            ("x86 router", None, {"STUB_UNAME_M": "x86_64"}, "ARMv7"),
            ("old kernel", None, {"STUB_UNAME_R": "3.14.77"}, "4.1"),
            ("no SoftCenter", no_softcenter, {}, "SoftCenter"),
        ]
        for name, spoil, env, message in cases:
            with self.subTest(name):
                pkg = self.unpack(self.dir / name.replace(" ", "-"))
                if spoil:
                    spoil(pkg)
                out = self.router.ash(pkg / "install.sh", env=env, check=False)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(message, out.stderr)
                self.assertEqual(list((self.router.ks / "bin").iterdir()), [])
                self.assertEqual(list((self.router.ks / "webs").iterdir()), [])
                self.assertEqual(self.router.dbus(), {})
            shutil.copy(STUBS / "base.sh", self.router.ks / "scripts/base.sh")
        # The kernels HND routers run pass.
        for arch, kernel in (("aarch64", "4.1.27"), ("armv7l", "4.19.183")):
            with self.subTest(f"{arch} {kernel}"):
                self.assertEqual(self.install(env={"STUB_UNAME_M": arch, "STUB_UNAME_R": kernel}).returncode, 0)

    def test_settings_reach_the_agent_as_plain_arguments(self):
        r = self.router
        pwned = self.dir / "pwned"
        pwned.mkdir()
        label = HOSTILE_LABEL.format(p=pwned)
        self.install()
        r.set(tarn_ledger_enable="1", tarn_ledger_label=label, tarn_ledger_beacon="1", tarn_ledger_listen="")
        r.ash(r.ks / "init.d/S99tarn_ledger.sh", "start")
        public = str(r.tmp / "upload/tarn_ledger_status.json")
        self.assertEqual(r.calls("init"), [["init", "--dir", str(r.state)]])
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--dir", str(r.state), f"--label={label}", "--beacon", "1",
                          "--listen=192.168.50.1:8765", f"--public-status={public}"])
        wait_for(r.agent_pid, what="agent start")
        self.assertEqual(r.calls("run"), [["run", "--dir", str(r.state)]])

        # The page's Save: fields stored by the web server, then "<id> restart".
        label2 = "it's \"mine\" $HOME \\ ; ls"
        r.set(tarn_ledger_label=label2, tarn_ledger_beacon="0", tarn_ledger_listen="10.0.0.1:8765")
        self.assertEqual(r.web("restart"), "4711")
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--dir", str(r.state), f"--label={label2}", "--beacon", "0",
                          "--listen=10.0.0.1:8765", f"--public-status={public}"])
        self.assertEqual(r.calls("init"), [["init", "--dir", str(r.state)]], "the key is made once")
        self.assertEqual(list(pwned.iterdir()), [])

        real = os.environ.get("TARN_LEDGER_BIN")
        if real and os.access(real, os.X_OK):
            # The same argument vector is one the agent itself accepts and stores as text.
            d = self.dir / "real-state"
            args = [str(d) if a == str(r.state) else a for a in r.calls("config")[0]]
            out = subprocess.run([real, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            stored = json.loads((d / "config.json").read_text())
            self.assertEqual(stored["label"], re.sub(r"[\"$'\\`]", "", label)[:48].strip())
            self.assertEqual((stored["beacon"], stored["listen"], stored["publicStatus"]),
                             (True, "192.168.50.1:8765", public))
            self.assertEqual(list(pwned.iterdir()), [])

    def test_supervisor_restarts_a_dead_agent_and_stops_it_with_sigterm(self):
        r = self.router
        self.install()
        r.set(tarn_ledger_enable="1")
        self.assertIn("started", r.service("start").stdout)
        first = wait_for(r.agent_pid, what="agent start")
        self.assertIn("already running", r.service("start").stdout)
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: (p := r.agent_pid()) and p != first and p, what="restart")
        self.assertIn("restarting in 1s", r.log())
        supervisor = r.supervisor_pid()
        self.assertEqual(r.web("status"), f"running {ADDRESS}")

        r.service("stop")
        self.assertFalse(alive(second))
        self.assertFalse(alive(supervisor))
        self.assertTrue(r.log().rstrip().endswith("agent stopped"))
        self.assertIn("stop\n", r.log(), "the agent got SIGTERM and ended by itself")
        self.assertEqual(r.web("status"), f"stopped {ADDRESS}")
        self.assertFalse((r.tmp / "tarn_ledger.fifo").exists())

    def test_log_stays_bounded(self):
        r = self.router
        self.install()
        r.set(tarn_ledger_enable="1")
        r.service("start", env={"TARN_LOG_MAX": "4000", "TARN_STUB_RUN_LINES": "1500"})
        wait_for(lambda: "seq=1499" in r.log() + (r.tmp / "tarn_ledger.log.1").read_text(errors="replace")
                 if (r.tmp / "tarn_ledger.log.1").exists() else False, what="agent output")
        r.service("stop")
        self.assertLessEqual((r.tmp / "tarn_ledger.log").stat().st_size, 4100)
        self.assertLessEqual((r.tmp / "tarn_ledger.log.1").stat().st_size, 4100)
        self.assertEqual(sorted(p.name for p in r.tmp.glob("tarn_ledger.log*")),
                         ["tarn_ledger.log", "tarn_ledger.log.1"])

    def test_heartbeat_now_runs_once_only_when_enabled(self):
        r = self.router
        self.install()
        self.assertEqual(r.web("once"), "error")
        self.assertEqual(r.calls("once"), [])
        r.set(tarn_ledger_enable="1")
        self.assertEqual(r.web("once", request_id="99"), "99")
        wait_for(lambda: r.calls("once"), what="once")
        self.assertEqual(r.calls("once"), [["once", "--dir", str(r.state)]])

    def test_status_env_is_read_as_data(self):
        r = self.router
        self.install()
        pwned = self.dir / "pwned"
        r.state.mkdir(parents=True)
        (r.state / "status.env").write_text(
            f"ADDRESS={ADDRESS}\nREGISTERED=1\nLAST_OK=0\nLAST_HTTP=0\nLAST_MS=1700000000000\n"
            f"LAST_ERROR=heartbeat 网络失败 $(touch {pwned}) `touch {pwned}` \"quoted\"\nSEQ=42\n"
            f"BEACON=off; touch {pwned}\n")
        out = r.service("status").stdout
        self.assertIn(f"address: {ADDRESS}\n", out)
        self.assertIn(f"last error: heartbeat 网络失败 $(touch {pwned}) `touch {pwned}` \"quoted\"\n", out)
        self.assertIn(f"beacon: off; touch {pwned}\n", out)
        self.assertIn("seq: 42\n", out)
        self.assertEqual(r.web("status"), f"disabled {ADDRESS}")
        # An address that is not one is never passed on to the page.
        (r.state / "status.env").write_text("ADDRESS=0x<script>\n")
        self.assertEqual(r.web("status"), "disabled ")
        self.assertFalse(pwned.exists())

    def test_upgrade_keeps_the_identity_and_restarts_the_agent(self):
        r = self.router
        self.install()
        r.set(tarn_ledger_enable="1")
        r.service("start")
        old = wait_for(r.agent_pid, what="agent start")
        identity = {p.name: (p.read_bytes(), p.stat().st_mtime_ns)
                    for p in r.state.iterdir() if p.name in ("key.json", "key.pass", "address.txt")}
        self.assertEqual(len(identity), 3)

        out = self.install()
        self.assertIn("started", out.stdout)
        self.assertFalse(alive(old), "the old agent was stopped before the files were replaced")
        self.assertTrue(wait_for(lambda: (p := r.agent_pid()) and p != old, what="new agent"))
        after = {name: ((r.state / name).read_bytes(), (r.state / name).stat().st_mtime_ns) for name in identity}
        self.assertEqual(after, identity)
        self.assertEqual(r.calls("init"), [["init", "--dir", str(r.state)]])

    def test_uninstall_keeps_the_key_unless_asked(self):
        r = self.router
        self.install()
        r.set(tarn_ledger_enable="1", tarn_ledger_label="x")
        r.service("start")
        agent = wait_for(r.agent_pid, what="agent start")
        uninstaller = r.ks / "scripts/uninstall_tarn_ledger.sh"

        bad = r.ash(uninstaller, "--purge", check=False)
        self.assertEqual(bad.returncode, 2)
        self.assertTrue(uninstaller.exists())
        self.assertTrue(alive(agent))

        out = r.ash(uninstaller)
        self.assertFalse(alive(agent))
        self.assertIn(f"kept the agent key of {ADDRESS}", out.stdout)
        self.assertTrue((r.state / "key.json").exists())
        self.assertEqual([p for p in r.ks.rglob("*") if p.is_file() and p.name != "base.sh"], [])
        self.assertEqual(r.dbus(), {})

        self.install()
        out = r.ash(r.ks / "scripts/uninstall_tarn_ledger.sh", "--remove-key")
        self.assertIn(f"deleted the agent key of {ADDRESS}", out.stdout)
        self.assertFalse(r.state.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
