#!/usr/bin/env python3
"""The add-on's package and shell scripts, run under BusyBox ash against a temporary SoftCenter
router (see harness.py): a stand-in agent that records its argument vectors and prints log
lines it is given, and the real host agent with the development ledger where the test is about
what the agent itself does with the files (backup, restore, moving to a new router)."""
import base64
import gzip
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import time
import unittest
from pathlib import Path

from harness import (ADDON, MODULE, SOURCES, STUBS, STUB_ADDRESS as ADDRESS, DevLedger, Router, alive,
                     build_package, busybox_applets, make_workdir, unpack, wait_for)

EXECUTABLE = {"install.sh", "uninstall.sh", "bin/tarn-ledger", "scripts/tarnledger_config.sh",
              "init.d/S99tarnledger.sh"}
PAYLOAD = EXECUTABLE | {".valid", "webs/Module_tarnledger.asp", "res/icon-tarnledger.png",
                        "res/tarnledger.js", "res/tarnledger.css", "version"}
INSTALLED = {"bin/tarn-ledger": 0o755, "scripts/tarnledger_config.sh": 0o755,
             "init.d/S99tarnledger.sh": 0o755, "scripts/uninstall_tarnledger.sh": 0o755,
             "webs/Module_tarnledger.asp": 0o644, "res/icon-tarnledger.png": 0o644,
             "res/tarnledger.js": 0o644, "res/tarnledger.css": 0o644}
HOSTILE_LABEL = "$(touch {p}/a) `touch {p}/b` \"q\" 'x'; touch {p}/c"
REAL_AGENT = os.environ.get("TARN_LEDGER_BIN")
DEVLEDGER = os.environ.get("TARN_DEVLEDGER_BIN")
IDENTITY = ("key.json", "key.pass", "address.txt")


def snapshot(root: Path, skip=()):
    """Every path under root with its type, mode and content, for before/after comparisons."""
    found = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        if any(rel == s or rel.startswith(s + "/") for s in skip):
            continue
        st = p.lstat()
        content = p.read_bytes() if stat.S_ISREG(st.st_mode) else os.readlink(p) if p.is_symlink() else None
        found[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return found


def archive(entries, compress=True):
    """A tar archive from (name, data or a TarInfo-changing function) pairs."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o600
            if callable(data):
                data(info)
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    raw = buf.getvalue()
    return gzip.compress(raw) if compress else raw


def stub_backup_files(address=ADDRESS, seq=b"7\n", taken=b"1700000000000"):
    return [
        ("key.json", f"stand-in keystore of {address}\n".encode()),
        ("key.pass", b"stand-in passphrase\n"),
        ("address.txt", f"{address}\n".encode()),
        ("seq", seq),
        ("config.json", b'{\n  "label": "moved \\u003cold\\u003e router",\n  "api": "x"\n}\n'),
        ("tarnledger-backup.txt", b"FORMAT=1\nTAKEN_MS=" + taken + f"\nADDRESS={address}\nSEQ=7\n".encode()),
    ]


class AddonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = make_workdir("tarn-addon-")
        cls.applets = busybox_applets(cls.work / "busybox")
        cls.package = build_package(cls.work / "dist")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = make_workdir_in(self.work, "router-")
        self.router = Router(self.dir, self.applets)
        self.addCleanup(self.router.stop_everything)

    def install(self, router=None, package=None, **kw):
        router = router or self.router
        where = make_workdir_in(self.work, "upload-")
        return router.ash(unpack(package or self.package, where) / "install.sh", **kw)

    def test_package_is_reproducible_and_verifiable(self):
        again = build_package(self.dir / "again")
        self.assertEqual(self.package.name, "tarnledger.tar.gz")
        self.assertEqual(self.package.read_bytes(), again.read_bytes())
        self.assertEqual((self.work / "dist/1.0.0/tarnledger.tar.gz").read_bytes(), self.package.read_bytes(),
                         "the release copy in the version's folder")

        with tarfile.open(self.package) as tar:
            members = tar.getmembers()
        names = [m.name for m in members]
        self.assertEqual(names, sorted(names))
        files = {m.name.removeprefix("tarnledger/"): m for m in members if m.isfile()}
        self.assertEqual(set(files), PAYLOAD | {"manifest.sha256"})
        for m in members:
            self.assertTrue(m.name == "tarnledger" or m.name.startswith("tarnledger/"), m.name)
            self.assertEqual((m.uid, m.gid, m.mtime), (0, 0, 0), m.name)
            want = 0o755 if m.isdir() or m.name.removeprefix("tarnledger/") in EXECUTABLE else 0o644
            self.assertEqual(m.mode, want, m.name)

        unpacked = unpack(self.package, self.dir / "upload")
        self.assertEqual((unpacked / "version").read_text(), "1.0.0\n")
        self.assertEqual((unpacked / ".valid").read_text(), "hnd\n")
        listed = [line.split("  ", 1)[1] for line in (unpacked / "manifest.sha256").read_text().splitlines()]
        self.assertEqual(set(listed), PAYLOAD)
        check = subprocess.run(["busybox", "sha256sum", "-c", "manifest.sha256"], cwd=unpacked,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_fresh_install_copies_files_and_registers_the_module(self):
        out = self.install()
        self.assertIn("安装完成 (installed) TARN 账本代理 1.0.0", out.stdout)
        for path, mode in INSTALLED.items():
            self.assertEqual((self.router.ks / path).stat().st_mode & 0o7777, mode, path)
        self.assertEqual((self.router.ks / "res/tarnledger.js").read_bytes(),
                         (SOURCES / "res/tarnledger.js").read_bytes())
        keys = self.router.dbus()
        self.assertEqual(keys["softcenter_module_tarnledger_install"], "1")
        self.assertEqual(keys["softcenter_module_tarnledger_version"], "1.0.0")
        self.assertEqual(keys["softcenter_module_tarnledger_name"], "tarnledger")
        self.assertTrue(keys["softcenter_module_tarnledger_title"])
        self.assertTrue(keys["softcenter_module_tarnledger_description"])
        # Not enabled yet: nothing started, no identity made.
        self.assertIsNone(self.router.supervisor_pid())
        self.assertFalse(self.router.state.exists())

    def test_install_refuses_a_damaged_package_or_a_wrong_router(self):
        def damage_page(pkg):
            with open(pkg / "webs/Module_tarnledger.asp", "a") as f:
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
                pkg = unpack(self.package, self.dir / name.replace(" ", "-"))
                if spoil:
                    spoil(pkg)
                out = self.router.ash(pkg / "install.sh", env=env, check=False)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(message, out.stderr)
                self.assertIn("安装失败", out.stderr)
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
        r.set(tarnledger_enable="1", tarnledger_label=label, tarnledger_beacon="1", tarnledger_listen="")
        r.ash(r.ks / "init.d/S99tarnledger.sh", "start")
        public = str(r.upload / "tarnledger_status.json")
        self.assertEqual(r.calls("init"), [["init", "--dir", str(r.state)]])
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--dir", str(r.state), f"--label={label}", "--beacon", "1",
                          "--listen=192.168.50.1:8765", f"--public-status={public}"])
        wait_for(r.agent_pid, what="agent start")
        self.assertEqual(r.calls("run"), [["run", "--dir", str(r.state)]])

        # The page's Save: fields stored by the web server, then "<id> restart". The ledger
        # URL is a setting of its own for those who run another ledger.
        label2 = "it's \"mine\" $HOME \\ ; ls"
        r.set(tarnledger_label=label2, tarnledger_beacon="0", tarnledger_listen="10.0.0.1:8765",
              tarnledger_api="http://127.0.0.1:1")
        self.assertEqual(r.web("restart"), "4711")
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--dir", str(r.state), f"--label={label2}", "--beacon", "0",
                          "--listen=10.0.0.1:8765", f"--public-status={public}", "--api=http://127.0.0.1:1"])
        self.assertEqual(r.calls("init"), [["init", "--dir", str(r.state)]], "the key is made once")
        self.assertEqual(list(pwned.iterdir()), [])

        # A proxy reaches the agent as HTTPS_PROXY, as it is.
        env_log = self.dir / "agent-env"
        r.set(tarnledger_proxy="http://proxy.lan:3128/$(touch x)")
        r.service("restart", env={"TARN_STUB_ENV_LOG": str(env_log)})
        wait_for(lambda: env_log.exists() and env_log.read_text(), what="agent start")
        self.assertEqual(env_log.read_text(), "HTTPS_PROXY=http://proxy.lan:3128/$(touch x)\n")

        if REAL_AGENT:
            # The same argument vector is one the agent itself accepts and stores as text.
            d = self.dir / "real-state"
            args = [str(d) if a == str(r.state) else a for a in r.calls("config")[0]]
            out = subprocess.run([REAL_AGENT, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            stored = json.loads((d / "config.json").read_text())
            self.assertEqual(stored["label"], label.translate({ord(c): None for c in "\"$'\\`"})[:48].strip())
            self.assertEqual((stored["beacon"], stored["listen"], stored["publicStatus"]),
                             (True, "192.168.50.1:8765", public))
            self.assertEqual(list(pwned.iterdir()), [])

    def test_supervisor_restarts_a_dead_agent_and_stops_it_with_sigterm(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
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
        self.assertRegex(r.log(), r"\d\d:\d\d:\d\d stop\n", "the agent got SIGTERM and ended by itself")
        self.assertEqual(r.web("status"), f"stopped {ADDRESS}")
        self.assertFalse((r.tmp / "tarnledger.fifo").exists())
        self.assertEqual(r.cycle()["nextMs"], 0, "nothing is scheduled while the agent is stopped")

    def test_log_stays_bounded_where_the_page_reads_it(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        r.service("start", env={"TARN_LOG_MAX": "4000", "TARN_STUB_RUN_LINES": "1500"})
        old = r.upload / "tarnledger_log.txt.1"
        wait_for(lambda: "line 1499 " in r.log() + (old.read_text(errors="replace") if old.exists() else ""),
                 what="agent output")
        r.service("stop")
        self.assertLessEqual((r.upload / "tarnledger_log.txt").stat().st_size, 4100)
        self.assertLessEqual(old.stat().st_size, 4100)
        self.assertEqual(sorted(p.name for p in r.upload.glob("tarnledger_log*")),
                         ["tarnledger_log.txt", "tarnledger_log.txt.1"])

    def test_cycle_record_follows_the_agents_log_lines_across_restarts_and_reboots(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        script = self.dir / "agent-lines"
        env = {"TARN_STUB_RUN_SCRIPT": str(script)}

        def run(lines, reboot=False):
            r.service("stop")
            if reboot:   # /tmp is empty after a reboot; dbus and the state directory stay
                for p in r.tmp.iterdir():
                    shutil.rmtree(p) if p.is_dir() else p.unlink()
                r.upload.mkdir()
            script.write_text("".join(line + "\n" for line in lines))
            before = int(time.time() * 1000) - 1000
            r.service("start", env=env)
            wait_for(lambda: lines[-1] in r.log(), what=lines[-1])
            wait_for(lambda: (c := r.cycle()) and c["lastAttemptMs"] >= before and c, what="the record")
            return r.cycle(), before

        # A first cycle: registration, then the heartbeat of the same cycle.
        c, before = run(["register http=200 seq=1", "heartbeat http=200 seq=2"])
        self.assertEqual((c["lastAttemptType"], c["lastAttemptHttp"], c["lastAttemptOk"], c["lastAttemptText"]),
                         ("heartbeat", 200, True, ""))
        self.assertGreaterEqual(c["lastOkMs"], before)
        self.assertAlmostEqual(c["nextMs"] - c["lastAttemptMs"], 300000, delta=2000)
        good = c["lastOkMs"]

        # Heartbeats begin to fail: the last good one stays, also in dbus for after a reboot.
        failure = 'heartbeat 网络失败 Post "https://ledger.tarn.network/agent-ledger/api/heartbeat": Could not resolve host'
        c, _ = run([f"heartbeat http=0 {failure}"])
        self.assertEqual((c["lastAttemptOk"], c["lastAttemptHttp"], c["lastAttemptText"]), (False, 0, failure))
        self.assertEqual(c["lastOkMs"], good)
        self.assertEqual(r.dbus()["tarnledger_last_ok"], f"{good} {ADDRESS}")

        # After a reboot (the agent's status says the last heartbeat failed) the time comes back.
        r.state.joinpath("status.env").write_text(
            f"ADDRESS={ADDRESS}\nREGISTERED=1\nLAST_OK=0\nLAST_HTTP=0\nLAST_MS=1\nLAST_ERROR=x\nSEQ=3\nBEACON=off\n")
        c, _ = run(["register http=404 账本上还没有这个代理"], reboot=True)
        self.assertEqual(c["lastOkMs"], good)
        self.assertEqual((c["lastAttemptType"], c["lastAttemptHttp"], c["lastAttemptText"]),
                         ("register", 404, "账本上还没有这个代理"))

        # A cycle that could not run at all, and text that needs escaping in JSON.
        c, _ = run(['cycle keystore: open "key.json" \\ failed'])
        self.assertEqual((c["lastAttemptType"], c["lastAttemptText"]), ("cycle", 'keystore: open "key.json" \\ failed'))
        self.assertIn("lastOkMs", c)

    def test_first_start_after_boot_waits_for_the_clock_then_starts_anyway(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        r.set_nvram(ntp_ready="0")
        r.service("start", env={"TARN_CLOCK_WAIT": "3"})
        self.assertEqual(r.web("status"), f"clock {ADDRESS}")
        self.assertIsNone(r.agent_pid(), "no cycle before the clock is set")
        self.assertEqual(r.cycle()["clock"], "waiting")
        wait_for(r.agent_pid, timeout=20, what="agent start after the wait")
        self.assertIn("waiting up to 3s for the router's clock", r.log())
        self.assertIn("still not set after 3s (ntp_ready is not 1); starting anyway", r.log())
        wait_for(lambda: r.cycle()["clock"] == "late", what="the record")

        # Once per boot: a restart does not wait again.
        r.service("restart", env={"TARN_CLOCK_WAIT": "30"})
        wait_for(r.agent_pid, timeout=5, what="agent start without a wait")
        r.service("stop")

        # After a reboot the wait ends as soon as NTP has set the clock.
        (r.tmp / "tarnledger_clock_checked").unlink()
        r.service("start", env={"TARN_CLOCK_WAIT": "60"})
        time.sleep(1.5)
        self.assertIsNone(r.agent_pid())
        r.set_nvram(ntp_ready="1")
        wait_for(r.agent_pid, timeout=10, what="agent start once the clock is set")
        self.assertRegex(r.log(), r"the router's clock is set \(after \d+s\)")

        # Stopping during the wait does not leave anything behind.
        r.service("stop")
        (r.tmp / "tarnledger_clock_checked").unlink()
        r.set_nvram(ntp_ready="0")
        r.service("start", env={"TARN_CLOCK_WAIT": "60"})
        supervisor = wait_for(r.supervisor_pid, what="supervisor")
        started = time.monotonic()
        r.service("stop")
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(alive(supervisor))
        self.assertIsNone(r.agent_pid())

        # Started late: the page says so until a heartbeat is accepted with the clock set.
        script = self.dir / "agent-lines"
        script.write_text("heartbeat http=200 seq=9\n")
        env = {"TARN_CLOCK_WAIT": "1", "TARN_STUB_RUN_SCRIPT": str(script)}
        r.service("start", env=env)
        wait_for(lambda: (c := r.cycle()) and c["lastAttemptOk"], timeout=20, what="a heartbeat")
        self.assertEqual(r.cycle()["clock"], "late")
        r.set_nvram(ntp_ready="1")
        r.service("restart", env=env)
        wait_for(lambda: r.cycle()["clock"] == "ok", what="the clock noted as set")

    def test_heartbeat_now_runs_once_only_when_enabled(self):
        r = self.router
        self.install()
        self.assertEqual(r.web("once"), "error")
        self.assertEqual(r.calls("once"), [])
        r.set(tarnledger_enable="1")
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
        r.set(tarnledger_enable="1")
        r.service("start")
        old = wait_for(r.agent_pid, what="agent start")
        identity = {p.name: (p.read_bytes(), p.stat().st_mtime_ns)
                    for p in r.state.iterdir() if p.name in IDENTITY}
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
        r.set(tarnledger_enable="1", tarnledger_label="x", tarnledger_last_ok="1 x", other_addon_enable="1")
        r.service("start")
        agent = wait_for(r.agent_pid, what="agent start")
        r.web("backup")
        uninstaller = r.ks / "scripts/uninstall_tarnledger.sh"

        bad = r.ash(uninstaller, "--purge", check=False)
        self.assertEqual(bad.returncode, 2)
        self.assertTrue(uninstaller.exists())
        self.assertTrue(alive(agent))

        out = r.ash(uninstaller)
        self.assertFalse(alive(agent))
        self.assertIn(f"kept the agent key of {ADDRESS}", out.stdout)
        self.assertIn(f"rm -rf {r.state}", out.stdout)
        self.assertTrue((r.state / "key.json").exists())
        self.assertEqual([p for p in r.ks.rglob("*") if p.is_file() and p.name != "base.sh"], [])
        self.assertEqual(r.dbus(), {"other_addon_enable": "1"})
        self.assertEqual([p.name for p in r.tmp.rglob("*")], ["upload"], "nothing of the add-on left in /tmp")

        self.install()
        out = r.ash(r.ks / "scripts/uninstall_tarnledger.sh", "--remove-key")
        self.assertIn(f"deleted the agent key of {ADDRESS}", out.stdout)
        self.assertFalse(r.state.exists())

    # --- Backup and restore ------------------------------------------------------------------

    def started_router(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1", tarnledger_label="kitchen")
        r.service("start")
        wait_for(r.agent_pid, what="agent start")
        r.state.joinpath("seq").write_text("41\n")
        r.state.joinpath("seq").chmod(0o600)
        r.state.joinpath("config.json").write_text('{\n  "label": "kitchen"\n}\n')
        r.state.joinpath("config.json").chmod(0o600)
        return r

    def test_backup_is_served_once_and_names_what_it_holds(self):
        r = self.started_router()
        answer = r.web("backup").split(" ")
        self.assertEqual(answer[0], "ok")
        served = r.upload / answer[1]
        self.assertRegex(answer[1], r"^tarnledger_backup_[0-9a-f]{16}\.tar\.gz$")
        self.assertEqual(served.stat().st_mode & 0o777, 0o600)
        self.assertEqual(r.dbus()["tarnledger_backup_ms"], answer[2])
        with tarfile.open(served) as tar:
            members = {m.name: m for m in tar.getmembers()}
            self.assertEqual(set(members), {"key.json", "key.pass", "address.txt", "seq", "config.json",
                                            "tarnledger-backup.txt"})
            self.assertTrue(all(m.isfile() for m in members.values()))
            self.assertEqual(tar.extractfile("key.json").read(), (r.state / "key.json").read_bytes())
            self.assertEqual(tar.extractfile("seq").read(), b"41\n")
            meta = tar.extractfile("tarnledger-backup.txt").read().decode()
        self.assertIn(f"TAKEN_MS={answer[2]}\nADDRESS={ADDRESS}\nSEQ=41\nVERSION=1.0.0\n", meta)
        self.assertTrue(alive(r.agent_pid()), "a backup does not stop the agent")
        self.assertNotIn("stand-in passphrase", r.log(), "the passphrase never reaches the log")

        # Only names the script handed out are removed, and only from its folder.
        victim = r.tmp / "victim.tar.gz"
        victim.write_text("x")
        for name in ("../victim.tar.gz", "tarnledger_backup_../../victim.tar.gz", "tarnledger_backup_x.tar.gz"):
            self.assertEqual(r.web("backup_done", name), "error", name)
        self.assertTrue(victim.exists() and served.exists())
        self.assertEqual(r.web("backup_done", answer[1]), "4711")
        self.assertFalse(served.exists())

        # Never downloaded: gone after its time anyway; a new backup replaces an older one.
        first = r.web("backup", env={"TARN_BACKUP_TTL": "60"}).split(" ")[1]
        second = r.web("backup", env={"TARN_BACKUP_TTL": "1"}).split(" ")[1]
        self.assertFalse((r.upload / first).exists())
        wait_for(lambda: not (r.upload / second).exists(), timeout=10, what="expiry")

        # Without a key there is nothing to back up.
        r.service("stop")
        shutil.rmtree(r.state)
        self.assertEqual(r.web("backup"), "nokey")

    def restore(self, data, *extra, router=None):
        router = router or self.router
        return router.web("restore", base64.b64encode(data).decode(), *extra)

    def test_hostile_or_broken_archives_change_nothing(self):
        r = self.started_router()
        outside = self.dir / "outside"
        outside.mkdir()
        (outside / "passwd").write_text("root:x:0:0\n")
        agent = r.agent_pid()

        def link_to(target, kind=tarfile.SYMTYPE):
            def set_link(info):
                info.type, info.linkname = kind, target
            return set_link

        def as_dir(info):
            info.type, info.mode = tarfile.DIRTYPE, 0o755

        def as_fifo(info):
            info.type = tarfile.FIFOTYPE

        good = stub_backup_files()
        without = lambda name: [e for e in good if e[0] != name]
        cases = [
            ("path traversal", good + [("../../../outside/passwd", b"owned\n")], "unsafe"),
            ("absolute path", good + [(f"{outside}/passwd", b"owned\n")], "unsafe"),
            ("dotted name", [("./" + n, d) for n, d in good], "unsafe"),
            ("symbolic link as key", without("key.json") + [("key.json", link_to(f"{outside}/passwd"))], "unsafe"),
            ("link then a file through it", good + [("cfg", link_to(str(outside))), ("cfg/passwd", b"owned\n")],
             "unsafe"),
            ("hard link", without("key.pass") + [("key.pass", link_to(f"{outside}/passwd", tarfile.LNKTYPE))],
             "unsafe"),
            ("directory", good + [("keys", as_dir)], "unsafe"),
            ("fifo", without("seq") + [("seq", as_fifo)], "unsafe"),
            ("a file twice", good + [("key.json", b"stand-in keystore of 0x0\n")], "unsafe"),
            ("unknown file", good + [("install.sh", b"#!/bin/sh\n")], "unsafe"),
            ("two names in one", without("key.pass") + [("key.json key.pass", b"x\n")], "unsafe"),
            ("key file missing", without("key.pass"), "incomplete"),
            ("backup record missing", without("tarnledger-backup.txt"), "incomplete"),
            ("oversized file", without("key.json") + [("key.json", b"x" * 20000)], "toolarge"),
            ("decompression bomb", good + [("config.json", b"\0" * 400000)], "toolarge"),
            ("address that is not one", without("address.txt") + [("address.txt", b"0x<script>\n")], "badfile"),
            ("record of another address",
             without("tarnledger-backup.txt") + [("tarnledger-backup.txt", b"TAKEN_MS=1\nADDRESS=0x" + b"1" * 40 + b"\n")],
             "badfile"),
            ("sequence that is not a number", without("seq") + [("seq", b"12; rm -rf /\n")], "badfile"),
            ("key of another address", without("key.json") + [("key.json", b"stand-in keystore of 0x" + b"2" * 40 + b"\n")],
             "badkey"),
        ]
        before = snapshot(self.dir, skip=("tmp", "agent-argv.log", "response", "busybox"))
        for name, entries, reason in cases:
            with self.subTest(name):
                self.assertEqual(self.restore(archive(entries)), reason)
        raw_cases = [
            ("not gzip", b"PK\x03\x04 not a tar.gz", "notbackup"),
            ("gzip of garbage", gzip.compress(os.urandom(3000)), "notbackup"),
            ("empty", b"", "notbackup"),
            ("too large to upload", os.urandom(70000), "toolarge"),
        ]
        for name, data, reason in raw_cases:
            with self.subTest(name):
                self.assertEqual(self.restore(data), reason)
        self.assertEqual(snapshot(self.dir, skip=("tmp", "agent-argv.log", "response", "busybox")), before)
        self.assertEqual(r.agent_pid(), agent, "a refused archive does not even stop the agent")
        self.assertEqual([p.name for p in r.tmp.iterdir() if "restore" in p.name or "upload." in p.name], [],
                         "no unpacked files left in /tmp")
        self.assertIn("restore refused (unsafe): the state directory was not changed", r.log())

    def test_restore_keeps_modes_takes_the_larger_counter_and_asks_before_replacing(self):
        r = self.started_router()
        # The same identity: the present counter (41) is above the archive's (7) and stays.
        self.assertEqual(self.restore(archive(stub_backup_files())), f"restored {ADDRESS} 1700000000000 41")
        self.assertEqual((r.state / "seq").read_text(), "41\n")
        modes = {p.name: p.stat().st_mode & 0o777 for p in r.state.iterdir()}
        self.assertEqual({n: modes[n] for n in ("key.json", "key.pass", "seq", "config.json", "address.txt")},
                         {"key.json": 0o600, "key.pass": 0o600, "seq": 0o600, "config.json": 0o600,
                          "address.txt": 0o644})
        self.assertEqual(r.state.stat().st_mode & 0o777, 0o700)
        self.assertEqual(r.dbus()["tarnledger_label"], "moved <old> router", "the label moves with the key")
        self.assertEqual(r.dbus()["tarnledger_restored_ms"], "1700000000000")
        wait_for(r.agent_pid, what="agent started again")
        self.assertFalse((r.state / ".restore").exists())

        # A higher archived counter wins.
        self.assertEqual(self.restore(archive(stub_backup_files(seq=b"12345678901234567\n"))),
                         f"restored {ADDRESS} 1700000000000 12345678901234567")
        self.assertEqual((r.state / "seq").read_text(), "12345678901234567\n")

        # Another identity is replaced only when the admin confirms, and a copy is kept.
        other = "0x" + "AbC1" * 10
        (r.state / "state.json").write_text('{"registered": true}\n')
        before = snapshot(r.state, skip=("pid", "daemon.lock"))
        agent = r.agent_pid()
        data = archive(stub_backup_files(address=other, seq=b"3\n", taken=b"1600000000000"))
        self.assertEqual(self.restore(data), f"confirm {ADDRESS} {other} 1600000000000 3")
        self.assertEqual(snapshot(r.state, skip=("pid", "daemon.lock")), before)
        self.assertEqual(r.agent_pid(), agent)
        self.assertEqual(self.restore(data, "replace"), f"restored {other} 1600000000000 12345678901234567")
        self.assertEqual((r.state / "address.txt").read_text(), f"{other}\n")
        self.assertFalse((r.state / "state.json").exists(), "the old identity's state goes with it")
        kept = list(r.state.glob("replaced-*"))
        self.assertEqual(len(kept), 1)
        self.assertEqual((kept[0] / "key.json").read_text(), f"stand-in keystore of {ADDRESS}\n")
        self.assertEqual(kept[0].stat().st_mode & 0o777, 0o700)
        self.assertEqual((kept[0] / "key.pass").stat().st_mode & 0o777, 0o600)

        # The command line does the same with files.
        backup = self.dir / "cli.tar.gz"
        r.service("backup", str(backup))
        self.assertEqual(stat.S_IMODE(backup.stat().st_mode), 0o600)
        out = r.service("restore", str(backup))
        self.assertIn(f"restored {other}", out.stdout)
        refused = r.service("restore", str(self.dir / "nothing"), check=False)
        self.assertEqual(refused.returncode, 1)

    def test_a_restore_cut_short_is_completed_or_dropped_at_the_next_start(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        r.service("start")
        wait_for(r.agent_pid, what="agent start")
        r.service("stop")
        staged = r.state / ".restore"
        staged.mkdir(mode=0o700)
        (staged / "seq").write_text("99\n")
        r.service("start")
        self.assertFalse(staged.exists())
        self.assertNotEqual((r.state / "seq").read_text() if (r.state / "seq").exists() else "", "99\n",
                            "staged files without the ready mark are dropped")
        r.service("stop")
        staged.mkdir(mode=0o700)
        (staged / "seq").write_text("99\n")
        (staged / "ready").write_text("")
        r.service("start")
        self.assertEqual((r.state / "seq").read_text(), "99\n", "a committed restore is completed")
        self.assertFalse(staged.exists())

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, "needs the host agent and the development ledger")
    def test_moving_to_a_new_router_keeps_the_ledger_accepting(self):
        """A backup of one state directory restored into a fresh one posts above the old last."""
        package = build_package(self.dir / "real-dist", agent=Path(REAL_AGENT))
        ledger = DevLedger(DEVLEDGER, self.dir)
        self.addCleanup(ledger.stop)

        old = self.router
        self.install(router=old, package=package)
        old.set(tarnledger_enable="1", tarnledger_api=ledger.url, tarnledger_label="old router")
        old.service("start")
        wait_for(lambda: "heartbeat http=200" in old.log(), what="first heartbeat")
        address = (old.state / "address.txt").read_text().strip()
        old.web("once")
        wait_for(lambda: old.log().count("heartbeat http=200") >= 2, what="second heartbeat")
        # The move: stop the old agent, back up, restore on the new router.
        old.set(tarnledger_enable="0")
        self.assertEqual(old.web("restart"), "4711")
        last = max(seq for _, seq, _ in ledger.posts(address))
        backup = self.dir / "moved.tar.gz"
        old.service("backup", str(backup))

        # The key alone (an import without the counter) is refused by the ledger...
        alone = self.dir / "key-alone"
        alone.mkdir(mode=0o700)
        for name in IDENTITY:
            shutil.copy(old.state / name, alone / name)
        subprocess.run([REAL_AGENT, "config", "--dir", str(alone), f"--api={ledger.url}"], check=True)
        subprocess.run([REAL_AGENT, "once", "--dir", str(alone)], check=True, timeout=60)
        refused = json.loads((alone / "status.json").read_text())
        self.assertFalse(refused["lastOK"])
        self.assertIn("is not above", refused["lastError"])

        # ...the restored identity is not.
        new = Router(make_workdir_in(self.work, "new-router-"), self.applets)
        self.addCleanup(new.stop_everything)
        self.install(router=new, package=package)
        new.set(tarnledger_api=ledger.url)
        out = new.service("restore", str(backup))
        self.assertIn(f"restored {address}", out.stdout)
        self.assertEqual(int((new.state / "seq").read_text()), last)
        self.assertEqual(new.dbus()["tarnledger_label"], "old router")
        for name in IDENTITY:
            self.assertEqual((new.state / name).read_bytes(), (old.state / name).read_bytes(), name)
        new.set(tarnledger_enable="1")
        new.service("start")
        wait_for(lambda: "heartbeat http=200" in new.log(), timeout=30, what="heartbeat from the new router")
        posts = ledger.posts(address)
        moved = [p for p in posts if p[1] > last]
        self.assertTrue(moved, posts)
        self.assertTrue(all(status in (200, 409) for _, _, status in moved), moved)
        status = json.loads((new.state / "status.json").read_text())
        self.assertTrue(status["lastOK"], status)
        self.assertGreater(status["seq"], last)
        self.assertNotIn((old.state / "key.pass").read_text().strip(), new.log() + old.log())


def make_workdir_in(parent: Path, prefix):
    import tempfile
    return Path(tempfile.mkdtemp(prefix=prefix, dir=parent))


if __name__ == "__main__":
    unittest.main(verbosity=2)
