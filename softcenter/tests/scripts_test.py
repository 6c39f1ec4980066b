#!/usr/bin/env python3
"""The add-on's package and shell scripts, run under BusyBox ash with only the router's applets
and tools on PATH, against a temporary SoftCenter router (see harness.py): a stand-in agent that
records its argument vectors and acts out the agent's commands, and the real host agent with the
development ledger where the test is about what the agent itself does with the files (backup,
restore, moving to a new router)."""
import gzip
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # the repository: the tests' one import root
from softcenter.tests.harness import MODULE, SOURCES, STUBS, Router, build_package, unpack  # noqa: E402
from tests.addon.base import (BUSYBOX, STUB_ADDRESS as ADDRESS, DevLedger, alive, busybox_applets,  # noqa: E402
                              cut_restore_after_key_json, make_workdir, wait_for)
from tests.addon.shell_check import agent_file_mentions, findings  # noqa: E402

EXECUTABLE = {"install.sh", "uninstall.sh", "bin/tarn-ledger", "scripts/tarnledger_config.sh",
              "init.d/S99tarnledger.sh"}
PAYLOAD = EXECUTABLE | {".valid", "install_checks.sh", "scripts/tarnledger_service.sh", "webs/Module_tarnledger.asp",
                        "res/icon-tarnledger.png", "res/tarnledger.js", "res/tarnledger_softcenter.js",
                        "res/tarnledger.css", "version"}
INSTALLED = {"bin/tarn-ledger": 0o755, "scripts/tarnledger_config.sh": 0o755, "scripts/tarnledger_service.sh": 0o644,
             "init.d/S99tarnledger.sh": 0o755, "scripts/uninstall_tarnledger.sh": 0o755,
             "webs/Module_tarnledger.asp": 0o644, "res/icon-tarnledger.png": 0o644,
             "res/tarnledger.js": 0o644, "res/tarnledger_softcenter.js": 0o644, "res/tarnledger.css": 0o644}
SCRIPTS = ("install.sh", "install_checks.sh", "uninstall.sh", "scripts/tarnledger_config.sh",
           "scripts/tarnledger_service.sh", "init.d/S99tarnledger.sh")
# What sources what: the installer its checks, the service script the service it shares with the
# plain Merlin add-on (and the service the script's platform functions).
COMPANIONS = {"install.sh": ["install_checks.sh"], "install_checks.sh": ["install.sh"],
              "scripts/tarnledger_config.sh": ["scripts/tarnledger_service.sh"],
              "scripts/tarnledger_service.sh": ["scripts/tarnledger_config.sh"]}
HOSTILE_LABEL = "$(touch {p}/a) `touch {p}/b` \"q\" 'x'; touch {p}/c"
REAL_AGENT = os.environ.get("TARN_LEDGER_BIN")
DEVLEDGER = os.environ.get("TARN_DEVLEDGER_BIN")
IDENTITY = ("key.json", "key.pass", "address.txt")
NEEDS_AGENT = "needs the host agent and the development ledger"


def snapshot(root: Path, skip=()):
    """Every path under root with its type, mode and content, for before/after comparisons. A
    skipped name is skipped with its temporary (NAME.tmp), which a running agent may hold."""
    found = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        if any(rel in (s, s + ".tmp") or rel.startswith(s + "/") for s in skip):
            continue
        st = p.lstat()
        content = p.read_bytes() if stat.S_ISREG(st.st_mode) else os.readlink(p) if p.is_symlink() else None
        found[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return found


def archive(entries):
    """A gzip'ed tar archive from (name, bytes or a TarInfo-changing function) pairs."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o600
            if callable(data):
                data(info)
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), mtime=0)


def members(data):
    """The files of a backup archive, name to bytes, in their order."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}


def agent_run(*args):
    """The host build's agent, run directly; its standard output."""
    out = subprocess.run([REAL_AGENT, *args], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(f"tarn-ledger {args} exited {out.returncode}: {out.stderr}")
    return out.stdout


def answer_lines(answer):
    """The page's restore answer, the agent's KEY=value lines joined by tabs, as a dict."""
    return dict(field.split("=", 1) for field in answer.split("\t"))


class AddonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = make_workdir("tarn-addon-")
        cls.applets = busybox_applets(cls.work / "busybox")
        cls.package = build_package(cls.work / "dist")
        cls.real_package = build_package(cls.work / "real-dist", agent=Path(REAL_AGENT)) if REAL_AGENT else None
        cls.ledger = DevLedger(DEVLEDGER, cls.work) if REAL_AGENT and DEVLEDGER else None

    @classmethod
    def tearDownClass(cls):
        if cls.ledger:
            cls.ledger.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = make_workdir("router-", self.work)
        self.router = Router(self.dir, self.applets)
        self.addCleanup(self.router.stop_everything)

    def install(self, router=None, package=None, **kw):
        router = router or self.router
        where = make_workdir("upload-", self.work)
        return router.ash(unpack(package or self.package, where) / "install.sh", **kw)

    def upload(self, data, router=None):
        """What the page and the router's web server do before a restore: the script hands out a
        name (the "upload" request), the web server stores the page's POST /_upload under it.
        Returns the name."""
        r = router or self.router
        name = r.ask("upload", request_id=4710)
        self.assertRegex(name, r"^tarnledger_upload_[0-9a-f]{16}\.tar\.gz$")
        (r.upload / name).write_bytes(data)
        return name

    # --- The package and the router's shell -----------------------------------------------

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
        self.assertEqual(set(files), PAYLOAD | {"manifest.md5"})
        for m in members:
            self.assertTrue(m.name == "tarnledger" or m.name.startswith("tarnledger/"), m.name)
            self.assertEqual((m.uid, m.gid, m.mtime), (0, 0, 0), m.name)
            want = 0o755 if m.isdir() or m.name.removeprefix("tarnledger/") in EXECUTABLE else 0o644
            self.assertEqual(m.mode, want, m.name)

        unpacked = unpack(self.package, self.dir / "upload")
        self.assertEqual((unpacked / "version").read_text(), "1.0.0\n")
        self.assertEqual((unpacked / ".valid").read_text(), "hnd\n")
        listed = [line.split("  ", 1)[1] for line in (unpacked / "manifest.md5").read_text().splitlines()]
        self.assertEqual(set(listed), PAYLOAD)
        # The router's md5sum checks it.
        check = subprocess.run([BUSYBOX, "md5sum", "-c", "manifest.md5"], cwd=unpacked,
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_scripts_use_only_what_the_router_has(self):
        """The router's ash has no `command`, `getopts` or `$RANDOM` and its BusyBox few tools;
        the test machine's would run them. Functions keep their variables local. And the service
        script writes only into its private directory: never into /tmp/upload or another name in
        /tmp that a link could redirect."""
        for name in SCRIPTS:
            with self.subTest(name):
                self.assertEqual(findings(SOURCES / name, private_writes_only=name.startswith("scripts/"),
                                          companions=[SOURCES / c for c in COMPANIONS.get(name, [])]), [])
        # The check finds what it must find.
        bad = {
            "command -v dbus >/dev/null": "command -v",
            "if command -v http_response > /dev/null 2>&1; then x; fi": "command -v",
            "while getopts ab opt; do :; done": "getopts",
            'name=tmp_$RANDOM': "$RANDOM",
            "hex=$(od -An -N8 -tx1 /dev/urandom | tr -d ' ')": "od is not",
            'dir=$(mktemp -d)': "mktemp is not",
            'sum=$(sha256sum "$f")': "sha256sum is not",
            "mkfifo -m 600 \"$FIFO\"": "mkfifo is not",
            'x=$(printf %s "$1" | base64 -d)': "base64 is not",
            "setsid sh \"$0\" &": "setsid is not",
            "sleep 0.2": "a fractional sleep",
            'printf "%s\\n" "$line" >> "$LOG"': "writes into $LOG",
            'echo x > "$TARN_TMP/tarnledger_cycle.env.tmp"': "writes into $TARN_TMP",
            "found() {\n    answer=$(ls)\n    read -r first rest < /dev/null\n}": "found sets answer without local",
            "f() { for name in a b; do :; done; }": "f sets name without local",
        }
        good = ['note "seq $seq (od, mktemp)"', "case $x in seq | od) return ;; esac",
                'echo $$ > "$PRIVATE/lock/pid"', "value=${line#*=}", 'x=$(($(date +%s) + 5))000',
                "for file in a b; do rm -f \"$file\"; done", "logger -t tarnledger \"$*\" 2> /dev/null",
                "f() {\n    local found first\n    found=$(ls)\n    read -r first < /dev/null\n"
                "    export HTTPS_PROXY=$found\n}"]
        probe = self.dir / "probe.sh"
        for line, what in bad.items():
            with self.subTest(line):
                probe.write_text(f"#!/bin/sh\n{line}\n")
                self.assertTrue(any(what in f for f in findings(probe, private_writes_only=True)),
                                findings(probe, private_writes_only=True))
        for line in good:
            with self.subTest(line):
                probe.write_text(f"#!/bin/sh\nnote() {{ :; }}\n{line}\n")
                self.assertEqual(findings(probe, private_writes_only=True), [])
        # And the router's PATH really lacks them: a script that uses one stops there.
        probe.write_text("#!/bin/sh\nmkfifo x\n")
        with self.assertRaisesRegex(AssertionError, "mkfifo"):
            self.router.ash(probe)

    def test_fresh_install_copies_files_and_registers_the_module(self):
        out = self.install()
        self.assertIn("安装完成 (installed) TARN 账本助手 1.0.0", out.stdout)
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
            manifest = pkg / "manifest.md5"
            manifest.write_text("".join(line + "\n" for line in manifest.read_text().splitlines()
                                        if not line.endswith("bin/tarn-ledger")))

        def no_manifest(pkg):
            (pkg / "manifest.md5").unlink()

        def no_softcenter(pkg):
            (self.router.ks / "scripts/base.sh").unlink()

        def no_dbus(pkg):
            return {"PATH": self.router.env["PATH"].replace(str(STUBS / "bin"), str(self.dir / "nodbus"))}

        cases = [
            ("damaged file", damage_page, {}, "does not match"),
            ("file left out of the manifest", unlist_binary, {}, "not in manifest"),
            ("no manifest", no_manifest, {}, "manifest.md5 is missing"),
            ("x86 router", None, {"STUB_UNAME_M": "x86_64"}, "ARMv7"),
            ("old kernel", None, {"STUB_UNAME_R": "3.14.77"}, "4.1"),
            ("no SoftCenter", no_softcenter, {}, "SoftCenter"),
            ("no dbus", None, None, "dbus command is missing"),
        ]
        nodbus = self.dir / "nodbus"
        nodbus.mkdir()
        for tool in ("nvram", "uname", "logger"):
            shutil.copy(STUBS / "bin" / tool, nodbus / tool)
        for name, spoil, env, message in cases:
            with self.subTest(name):
                pkg = unpack(self.package, self.dir / name.replace(" ", "-"))
                if spoil:
                    spoil(pkg)
                env = env if env is not None else no_dbus(pkg)
                out = self.router.ash(pkg / "install.sh", env=env, check=False)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(message, out.stderr)
                self.assertIn("安装失败", out.stderr)
                self.assertEqual(list((self.router.ks / "webs").iterdir()), [])
                self.assertEqual(self.router.dbus(), {})
            shutil.copy(STUBS / "base.sh", self.router.ks / "scripts/base.sh")
        # The kernels HND routers run pass.
        for arch, kernel in (("aarch64", "4.1.27"), ("armv7l", "4.19.183")):
            with self.subTest(f"{arch} {kernel}"):
                self.assertEqual(self.install(env={"STUB_UNAME_M": arch, "STUB_UNAME_R": kernel}).returncode, 0)

    # --- Settings, start and stop -----------------------------------------------------------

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
        self.assertEqual(r.calls("run"), [["run", "--dir", str(r.state), "--log", str(r.upload / "tarnledger_log.txt")]])

        # The page's Save: fields stored by the web server, then "<id> restart". The ledger
        # URL is a setting of its own for those who run another ledger.
        label2 = "it's \"mine\" $HOME \\ ; ls"
        r.set(tarnledger_label=label2, tarnledger_beacon="0", tarnledger_listen="10.0.0.1:8765",
              tarnledger_api="http://127.0.0.1:1")
        self.assertEqual(r.web("restart"), "4711", "answered at once")
        self.assertEqual(r.outcome("restart"), "ok")
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--dir", str(r.state), f"--label={label2}", "--beacon", "0",
                          "--listen=10.0.0.1:8765", f"--public-status={public}", "--api=http://127.0.0.1:1"])
        self.assertEqual(r.calls("init"), [["init", "--dir", str(r.state)]], "the key is made once")

        # What the admin types is judged by the agent, and its verdict goes back unchanged: typed
        # values arrive in dbus (the web server stores the request's fields), never on the
        # command line, and are forgotten once judged.
        def typed(label, beacon, listen):
            return {"tarnledger_try_label": label, "tarnledger_try_beacon": beacon, "tarnledger_try_listen": listen}
        verdict = r.ask("check", typed(label, "1", ""))
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--check", "1", f"--label={label}", "--beacon", "1", "--listen=192.168.50.1:8765",
                          "--api=", "--proxy="])
        self.assertEqual(json.loads(verdict)["listenError"], "")
        self.assertEqual(json.loads(r.ask("check", typed("x", "1", "192.168.050.1:8765")))["listenReason"], "leading-zero")
        self.assertEqual(r.ask("check", typed("-x", "0", "10.0.0.1:80")), r.ask("check", typed("-x", "0", "10.0.0.1:80")))
        self.assertEqual(r.calls("config")[-1],
                         ["config", "--check", "1", "--label=-x", "--beacon", "0", "--listen=10.0.0.1:80", "--api=",
                          "--proxy="])
        self.assertEqual([k for k in r.dbus() if k.startswith("tarnledger_try_")], [])
        self.assertEqual(list(pwned.iterdir()), [])

        # A proxy reaches the agent as HTTPS_PROXY, as it is.
        env_log = self.dir / "agent-env"
        r.set(tarnledger_proxy="http://proxy.lan:3128/$(touch x)")
        r.service("restart", env={"TARN_STUB_ENV_LOG": str(env_log)})
        wait_for(lambda: env_log.exists() and env_log.read_text(), what="agent start")
        self.assertEqual(env_log.read_text(), "HTTPS_PROXY=http://proxy.lan:3128/$(touch x)\n")

        if REAL_AGENT:
            # The same argument vectors are ones the agent itself accepts and stores as text.
            d = self.dir / "real-state"
            args = [str(d) if a == str(r.state) else a for a in r.calls("config")[0]]
            out = subprocess.run([REAL_AGENT, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            stored = json.loads((d / "config.json").read_text())
            self.assertEqual(stored["label"], label.translate({ord(c): None for c in "\"$'\\`"})[:48].strip())
            self.assertEqual((stored["beacon"], stored["listen"], stored["publicStatus"]),
                             (True, "192.168.50.1:8765", public))
            self.assertEqual(list(pwned.iterdir()), [])

    def test_the_ledger_url_and_the_proxy_are_judged_and_the_proxy_never_shown(self):
        """The page's ledger URL and proxy go to the agent's verdict as typed, each one argument;
        the verdict comes back without the proxy's text (it may hold the password), and the saved
        proxy reaches the page only through the "proxy" request, its password masked."""
        r = self.router
        pwned = self.dir / "pwned"
        pwned.mkdir()
        self.install()
        hostile = f"http://u:$(touch {pwned}/p)@h:1"
        typed = {"tarnledger_try_label": "x", "tarnledger_try_beacon": "0", "tarnledger_try_listen": "",
                 "tarnledger_try_api": f"http://127.0.0.1:8080/$(touch {pwned}/a)", "tarnledger_try_proxy": hostile}
        verdict = json.loads(r.ask("check", typed))
        self.assertEqual(r.calls("config")[-1][-2:], [f"--api=http://127.0.0.1:8080/$(touch {pwned}/a)", f"--proxy={hostile}"])
        self.assertEqual((verdict["apiReason"], verdict["proxy"]), ("default", ""))
        self.assertNotIn("touch", (r.upload / "tarnledger_answer_check.json").read_text())
        self.assertEqual([k for k in r.dbus() if k.startswith("tarnledger_try_")], [])
        self.assertEqual(list(pwned.iterdir()), [])
        # Refused proxies say why; a proxy's password never reaches the answer.
        for proxy, reason in [("ftp://h:1", "scheme"), ("http://h:99x", "port"), ("http://u:secret-pw@h:3128", "")]:
            with self.subTest(proxy):
                answer = r.ask("check", {**typed, "tarnledger_try_api": "", "tarnledger_try_proxy": proxy})
                self.assertEqual(json.loads(answer)["proxyReason"], reason)
                self.assertNotIn("secret-pw", answer)
                self.assertNotIn("secret-pw", (r.upload / "tarnledger_answer_check.json").read_text())
        # The saved proxy, judged when the page keeps it (it does not have it).
        r.set(tarnledger_proxy="socks9://u:kept-pw@h:1")
        verdict = json.loads(r.ask("check", {**typed, "tarnledger_try_proxy": "", "tarnledger_try_keep_proxy": "1"}))
        self.assertEqual(r.calls("config")[-1][-1], "--proxy=socks9://u:kept-pw@h:1")
        self.assertEqual(verdict["proxyReason"], "scheme")
        self.assertEqual([k for k in r.dbus() if k.startswith("tarnledger_try_")], [])

        # The saved proxy as the page shows it: the password masked, nothing else changed.
        for saved, shown, password in [("http://u:pw-1@proxy.lan:3128", "http://u:***@proxy.lan:3128", "pw-1"),
                                       ("u:p:w-2@10.0.0.1:8080", "u:***@10.0.0.1:8080", "p:w-2"),
                                       ("socks5h://user:p@ss-3@proxy:1080", "socks5h://user:***@proxy:1080", "p@ss-3"),
                                       ('http://u:"q\\-4@h:1', "http://u:***@h:1", '"q\\-4'),
                                       ("http://user@proxy:3128", "http://user@proxy:3128", None),
                                       ("http://proxy.lan:3128", "http://proxy.lan:3128", None)]:
            with self.subTest(saved):
                r.set(tarnledger_proxy=saved)
                self.assertEqual(r.ask("proxy", request_id=4800), shown)
                if password:
                    self.assertNotIn(password, (r.upload / "tarnledger_answer_proxy.json").read_text())
        (r.store / "tarnledger_proxy").unlink()
        self.assertEqual(r.ask("proxy", request_id=4801), "")

    def test_connection_check_runs_detached_one_at_a_time_with_the_proxy(self):
        """The page's check: answered at once with the router's time, the agent's check run on its
        own with the saved settings applied and the proxy as the cycles get it; its steps land in
        /tmp/upload/tarnledger_connection.json; while it runs another is not started."""
        r = self.router
        self.install()
        env_log = self.dir / "agent-env"
        env = {"TARN_STUB_ENV_LOG": str(env_log), "TARN_STUB_CHECK_SECONDS": "1"}
        r.set(tarnledger_proxy="http://u:pw@10.0.0.1:3128", tarnledger_api="http://127.0.0.1:9")
        before = int(time.time()) * 1000
        started = time.monotonic()
        answer = r.web("connection", env=env)
        self.assertLess(time.monotonic() - started, 1, "answered within the web server's second")
        ok, since = answer.split(" ")
        self.assertEqual(ok, "ok")
        self.assertGreaterEqual(int(since), before)
        out = r.upload / "tarnledger_connection.json"
        wait_for(lambda: out.exists() and not json.loads(out.read_text())["done"], what="the first steps")
        self.assertGreaterEqual(json.loads(out.read_text())["startedMs"], int(since))
        self.assertEqual(r.web("connection", request_id=4712, env=env), "busy")
        wait_for(lambda: json.loads(out.read_text())["done"], timeout=30, what="the check's end")
        self.assertEqual([s["step"] for s in json.loads(out.read_text())["steps"]],
                         ["config", "clock", "dns", "connect", "tls", "health"])
        wait_for(lambda: "connection check: every step passed" in r.log(), what="the log line")
        self.assertEqual(env_log.read_text(), "check HTTPS_PROXY=http://u:pw@10.0.0.1:3128\n")
        self.assertEqual(len(r.calls("check")), 1, "one check")
        self.assertEqual(r.calls("check")[0], ["check", "--dir", str(r.state), "--out", str(out)])
        # The saved settings were written into the agent's configuration first.
        self.assertEqual(r.calls("config")[-1][-1], "--api=http://127.0.0.1:9")
        wait_for(lambda: not (r.private / "connection.lock").exists(), what="the lock released")
        # A check that died leaves its lock to the next one.
        (r.private / "connection.lock").write_text("999999\n")
        self.assertTrue(r.web("connection", request_id=4713).startswith("ok "))
        wait_for(lambda: len(r.calls("check")) == 2, what="the second check")
        wait_for(lambda: not (r.private / "connection.lock").exists(), what="the lock released")
        self.assertEqual(sorted(p.name for p in r.private.iterdir() if p.name.startswith("connection")), [])

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_connection_check_of_the_real_agent(self):
        """The agent's own steps: all passing against the development ledger, and a refused port
        failing the connection, the later steps skipped."""
        r = self.real_router()
        out = r.upload / "tarnledger_connection.json"
        for api, want in [(self.ledger.url, ["ok"] * 6),
                          ("http://127.0.0.1:9", ["ok", "ok", "ok", "failed", "skipped", "skipped"])]:
            with self.subTest(api):
                r.set(tarnledger_api=api)
                # One check at a time: the last one has written its steps, but may still be logging.
                wait_for(lambda: not (r.private / "connection.lock").exists(), what="the last check's lock released")
                since = int(r.ask("connection").split(" ")[1])
                done = wait_for(lambda: out.exists() and (d := json.loads(out.read_text()))["done"]
                                and d["startedMs"] >= since and d, timeout=60, what="the check")
                self.assertEqual([s["result"] for s in done["steps"]], want, done)
        self.assertEqual(done["steps"][3]["class"], "network")
        wait_for(lambda: "connection check: connection check failed: connect" in r.log(), what="the log line")
        self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o644)

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_diagnostics_are_served_once_and_hold_no_key_material(self):
        """The diagnostics: the add-on's lines, then the agent's bundle with the last check and the
        page's log; served once under a one-time name and removed after the download or its time.
        The passphrase, the private key (in either case) and the proxy's password are nowhere in
        them."""
        r = self.router
        key = os.urandom(32).hex()
        (self.dir / "key.hex").write_text(key)
        agent_run("import", "--dir", str(r.state), "--key-file", str(self.dir / "key.hex"))
        passphrase = (r.state / "key.pass").read_text().strip()
        password = "pr0xy-S3cret"
        self.real_router(tarnledger_proxy=f"http://tarn:{password}@127.0.0.1:9", tarnledger_label="kitchen")
        wait_for(lambda: "heartbeat http=200" in r.log(), timeout=60, what="a heartbeat")
        since = int(r.ask("connection").split(" ")[1])
        check = r.upload / "tarnledger_connection.json"
        wait_for(lambda: check.exists() and json.loads(check.read_text())["startedMs"] >= since
                 and json.loads(check.read_text())["done"], timeout=60, what="the check")

        self.assertEqual(r.web("diagnose"), "4711", "answered at once")
        ok, name = r.outcome("diagnose").split(" ")
        self.assertEqual(ok, "ok")
        self.assertRegex(name, r"^tarnledger_diagnostics_[0-9a-f]{16}\.txt$")
        served = r.upload / name
        self.assertEqual(stat.S_IMODE(served.stat().st_mode), 0o600)
        text = served.read_text()
        lines = text.splitlines()
        self.assertEqual(lines[:2], ["== add-on", "add-on: tarnledger 1.0.0 on SoftCenter"])
        self.assertIn("router: RT-AX86U, firmware 3.0.0.4.388_24231\n", text)
        self.assertIn("service: running, clock ok\nenabled: 1\n", text)
        self.assertIn("\ntarn_ledger diagnostics\n", text)
        for section in ("== configuration", "== last attempt", "== last 24 hours", "== connection check", "== log"):
            self.assertIn(section, text)
        self.assertIn("proxy (HTTPS_PROXY): http://tarn:***@127.0.0.1:9", text)
        self.assertIn("heartbeat http=200", text, "the page's log")
        self.assertIn('"step":"health"', text, "the last check")
        for secret in (passphrase, key, key.upper(), password):
            self.assertNotIn(secret, text)
        self.assertEqual(len(list(r.upload.glob("tarnledger_diagnostics_*"))), 1)

        # Downloaded: removed. Another one replaces an older one; one never fetched expires.
        self.assertEqual(r.ask("diagnose_done"), "ok")
        self.assertFalse(served.exists())
        first = r.ask("diagnose", env={"TARN_DIAGNOSTICS_TTL": "60"}).split(" ")[1]
        second = r.ask("diagnose", env={"TARN_DIAGNOSTICS_TTL": "1"}).split(" ")[1]
        self.assertFalse((r.upload / first).exists())
        wait_for(lambda: not (r.upload / second).exists(), timeout=10, what="expiry")
        # The expiry removes only names the script hands out.
        victim = r.upload / "tarnledger_diagnostics_x.txt"
        victim.write_text("x")
        for name in ("../victim", "tarnledger_diagnostics_x.txt", "tarnledger_diagnostics_0123456789abcdef0.txt"):
            r.service("_expire_diagnostics", name, env={"TARN_DIAGNOSTICS_TTL": "0"})
        self.assertTrue(victim.exists())
        # Over SSH: the same text on standard output.
        out = r.service("diagnose").stdout
        self.assertTrue(out.startswith("== add-on\nadd-on: tarnledger 1.0.0 on SoftCenter\n"), out[:200])
        for secret in (passphrase, key, key.upper(), password):
            self.assertNotIn(secret, out)

    def test_supervisor_restarts_a_dead_agent_and_stops_it_after_its_cycle(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        self.assertIn("started", r.service("start").stdout)
        first = wait_for(r.agent_pid, what="agent start")
        self.assertIn("already running", r.service("start").stdout)
        self.assertEqual(r.web("status"), "running ok")
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: (p := r.agent_pid()) and p != first and p, what="restart")
        self.assertIn("agent exited with status 137, restarting in 1s", r.log())
        supervisor = r.supervisor_pid()

        # A cycle in progress when the agent is stopped is finished first.
        os.kill(second, signal.SIGKILL)
        third = wait_for(lambda: (p := r.agent_pid()) and p not in (first, second) and p, timeout=20,
                         what="the second restart")
        started = time.monotonic()
        r.service("stop")
        self.assertFalse(alive(third))
        self.assertFalse(alive(supervisor))
        self.assertTrue(r.log().rstrip().endswith("tarnledger: agent stopped"))
        self.assertRegex(r.log(), r"\d\d:\d\d:\d\d stop\n", "the agent got SIGTERM and ended by itself")
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(r.web("status"), "stopped ok")
        self.assertEqual(r.syslog().splitlines(), [
            f"tarnledger: agent started (supervisor {supervisor})",
            "tarnledger: agent exited with status 137, restarting in 1s",
            "tarnledger: agent exited with status 137, restarting in 2s",
            "tarnledger: agent stopped",
        ])
        # Every line of the log came through the agent: its daemon's, and the script's notes.
        notes = r.calls("note")
        self.assertTrue(notes)
        for call in notes:
            self.assertEqual(call[:3], ["note", "--log", str(r.upload / "tarnledger_log.txt")])
            self.assertTrue(call[3].startswith("tarnledger: "), call)
        self.assertEqual(sorted(p.name for p in r.upload.iterdir()), ["tarnledger_answer_status.json", "tarnledger_log.txt"],
                         "the log, and the answers to the page's requests")

        # The agent finishes the cycle in progress before it stops, and stop waits for it.
        r.service("start", env={"TARN_STUB_CYCLE_SECONDS": "3"})
        agent = wait_for(r.agent_pid, what="agent start")
        started = time.monotonic()
        r.service("stop")
        self.assertGreaterEqual(time.monotonic() - started, 3)
        self.assertFalse(alive(agent))
        self.assertRegex(r.log(), r"\d\d:\d\d:\d\d stop\n\S+ \S+ tarnledger: agent stopped\n$")

    def test_the_agent_outlives_the_request_that_started_it(self):
        """The web server's request ends with the script; the supervisor started through
        SoftCenter's start-stop-daemon is in a session of its own and lives on. Without it, the
        supervisor still runs detached in the background."""
        for with_ssd in (True, False):
            with self.subTest(start_stop_daemon=with_ssd):
                r = Router(make_workdir("router-", self.work), self.applets, start_stop_daemon=with_ssd)
                self.addCleanup(r.stop_everything)
                self.install(router=r)
                r.set(tarnledger_enable="1")
                request = subprocess.Popen([BUSYBOX, "ash", str(r.ks / "scripts/tarnledger_config.sh"), "7", "restart"],
                                           env=r.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True)
                request.wait(timeout=60)
                self.assertEqual((r.upload / "7").read_text(), "7\n")
                if with_ssd:
                    try:
                        os.killpg(request.pid, signal.SIGKILL)   # what the request left behind
                    except ProcessLookupError:
                        pass
                supervisor = wait_for(r.supervisor_pid, what="the supervisor")
                agent = wait_for(r.agent_pid, what="the agent")
                time.sleep(1)
                self.assertTrue(alive(supervisor) and alive(agent))
                self.assertEqual(r.web("status"), "running ok")
                r.service("stop")
                self.assertFalse(alive(supervisor) or alive(agent))

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_no_file_in_tmp_is_written_through_a_planted_link(self):
        """Links at every name the service ever used in /tmp and /tmp/upload, aimed at the key:
        start, restart, stop, backup and restore leave the key as it was and each link a link;
        a link at a name the service writes for the page is replaced, never followed."""
        r = self.real_router()
        r.service("stop")
        key = r.state / "key.json"
        before = key.read_bytes()
        own = self.dir / "own.tar.gz"
        agent_run("backup", "--dir", str(r.state), str(own))
        old_names = ["tarnledger_cycle.env", "tarnledger_cycle.env.tmp", "tarnledger_supervisor.pid",
                     "tarnledger.fifo", "tarnledger_clock_checked", "tarnledger_clock_waiting", "tarnledger.lock"]
        planted = [r.tmp / name for name in old_names] + [
            r.upload / name for name in ("tarnledger_cycle.json", "tarnledger_cycle.json.tmp", "tarnledger_log.txt.1",
                                         "tarnledger_status.json.tmp", "tarnledger_status.attempt.json.tmp")]
        answers = [r.upload / f"tarnledger_answer_{action}.json"
                   for action in ("restart", "backup", "upload", "restore", "connection", "diagnose", "proxy")]
        for link in planted + answers:
            link.unlink(missing_ok=True)
            link.symlink_to(key)
        r.set_nvram(ntp_ready="0")   # the clock markers are written too
        r.service("start", env={"TARN_CLOCK_WAIT": "1"})
        wait_for(r.agent_pid, timeout=20, what="agent start")
        r.ask("restart")
        wait_for(r.agent_pid, what="agent start")
        self.assertTrue(r.ask("backup").startswith("ok "))
        r.service("backup", str(self.dir / "cli-backup.tar.gz"))
        self.upload(own.read_bytes())
        self.assertEqual(answer_lines(r.ask("restore"))["RESULT"], "restored")
        wait_for(r.agent_pid, timeout=20, what="agent start")
        # The connection check's file and the diagnostics: a link at the check's name is never
        # written through.
        check = r.upload / "tarnledger_connection.json"
        check.symlink_to(key)
        self.assertTrue(r.ask("connection").startswith("ok "))
        wait_for(lambda: check.exists() and not check.is_symlink() and json.loads(check.read_text())["done"],
                 timeout=60, what="the check")
        self.assertEqual(r.ask("proxy"), "")
        self.assertTrue(r.ask("diagnose").startswith("ok "))
        r.service("stop")
        self.assertEqual(key.read_bytes(), before)
        for link in planted:
            self.assertTrue(link.is_symlink(), link)
        for answer in answers:
            self.assertFalse(answer.is_symlink(), answer)
            self.assertEqual(stat.S_IMODE(answer.stat().st_mode), 0o644)

        # A link at the log: the agent refuses it, and says so in the system log.
        log = r.upload / "tarnledger_log.txt"
        log.unlink(missing_ok=True)
        log.symlink_to(key)
        r.service("start")
        wait_for(lambda: "not a regular file" in r.syslog(), what="the agent's refusal")
        r.service("stop")
        self.assertEqual(key.read_bytes(), before)
        self.assertTrue(log.is_symlink())
        self.assertIn(f"agent exited with status 1 (open {log}: not a regular file)", r.syslog())
        log.unlink()

        # The private directory itself: a link, a file, another user's directory are refused.
        private = r.private
        shutil.rmtree(private)
        for kind in ("link", "file", "directory of another user"):
            with self.subTest(kind):
                if kind == "link":
                    private.symlink_to(r.state)
                elif kind == "file":
                    private.write_text("")
                else:
                    private.mkdir(mode=0o777)
                    os.chown(private, 65534, 65534)
                state = snapshot(r.state)
                for args in (("start",), ("restart",), ("stop",), ("status",)):
                    out = r.service(*args, check=False)
                    self.assertEqual(out.returncode, 1, args)
                    self.assertIn(f"refusing {private}", out.stderr)
                self.assertEqual(r.web("restart"), "error")
                self.assertEqual(r.web("status"), "error")
                self.assertIsNone(r.agent_pid())
                self.assertEqual(snapshot(r.state), state)
                self.assertIn(f"tarnledger: refusing {private}", r.syslog())
                if private.is_dir() and not private.is_symlink():
                    self.assertEqual(list(private.iterdir()), [])
                    private.rmdir()
                else:
                    private.unlink()

    def test_first_start_after_boot_waits_for_the_clock_then_starts_anyway(self):
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        r.set_nvram(ntp_ready="0")
        r.service("start", env={"TARN_CLOCK_WAIT": "3"})
        self.assertEqual(r.web("status"), "clock ok")
        self.assertIsNone(r.agent_pid(), "no cycle before the clock is set")
        wait_for(r.agent_pid, timeout=20, what="agent start after the wait")
        self.assertIn("waiting up to 3s for the router's clock", r.log())
        self.assertIn("still not set after 3s (ntp_ready is not 1); starting anyway", r.log())
        self.assertIn("tarnledger: the router's clock is still not set after 3s", r.syslog())
        self.assertEqual(r.web("status"), "running late")

        # Once per boot: a restart does not wait again.
        r.service("restart", env={"TARN_CLOCK_WAIT": "30"})
        wait_for(r.agent_pid, timeout=5, what="agent start without a wait")
        self.assertEqual(r.web("status"), "running late")
        # Late only until NTP sets the clock.
        r.set_nvram(ntp_ready="1")
        self.assertEqual(r.web("status"), "running ok")
        r.service("stop")

        # After a reboot (/tmp is empty) the wait ends as soon as NTP has set the clock.
        shutil.rmtree(r.private)
        r.set_nvram(ntp_ready="0")
        r.service("start", env={"TARN_CLOCK_WAIT": "60"})
        time.sleep(1.5)
        self.assertIsNone(r.agent_pid())
        r.set_nvram(ntp_ready="1")
        wait_for(r.agent_pid, timeout=10, what="agent start once the clock is set")
        self.assertRegex(r.log(), r"the router's clock is set \(after \d+s\)")
        self.assertEqual(r.web("status"), "running ok")

        # Stopping during the wait does not leave anything behind.
        r.service("stop")
        shutil.rmtree(r.private)
        r.set_nvram(ntp_ready="0")
        r.service("start", env={"TARN_CLOCK_WAIT": "60"})
        supervisor = wait_for(r.supervisor_pid, what="supervisor")
        started = time.monotonic()
        r.service("stop")
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(alive(supervisor))
        self.assertIsNone(r.agent_pid())
        self.assertEqual(r.web("status"), "stopped ok")

    def test_heartbeat_now_runs_once_only_when_enabled(self):
        r = self.router
        self.install()
        self.assertEqual(r.ask("once"), "error")
        self.assertEqual(r.calls("once"), [])
        r.set(tarnledger_enable="1")
        self.assertEqual(r.web("once", request_id=99), "99", "answered at once")
        self.assertEqual(r.outcome("once", request_id=99), "ok")
        wait_for(lambda: r.calls("once"), what="once")
        self.assertEqual(r.calls("once"), [["once", "--dir", str(r.state)]])

    def test_the_agents_status_is_read_as_data(self):
        """SSH's status prints what the agent says of its directory (info; the stand-in agent
        gives its status lines from status.env), never running any of it."""
        r = self.router
        self.install()
        pwned = self.dir / "pwned"
        r.state.mkdir(parents=True)
        (r.state / "key.json").write_text(f"stand-in keystore of {ADDRESS}\n")
        (r.state / "address.txt").write_text(f"{ADDRESS}\n")
        (r.state / "status.env").write_text(
            f"ADDRESS={ADDRESS}\nREGISTERED=1\nLAST_OK=0\nLAST_HTTP=0\nLAST_MS=1700000000000\n"
            f"LAST_ERROR=heartbeat 网络失败 $(touch {pwned}) `touch {pwned}` \"quoted\"\nSEQ=42\n"
            f"BEACON=off; touch {pwned}\n")
        out = r.service("status").stdout
        self.assertIn("service: disabled\nclock: ok\n", out)
        self.assertIn(f"address: {ADDRESS}\n", out)
        self.assertIn("last heartbeat: 2023/11/14 22:13:20\n", out)
        self.assertIn(f"last error: heartbeat 网络失败 $(touch {pwned}) `touch {pwned}` \"quoted\"\n", out)
        self.assertIn(f"beacon: off; touch {pwned}\n", out)
        self.assertIn("seq: 42\n", out)
        self.assertEqual(r.web("status"), "disabled ok")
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
        r.set(tarnledger_enable="1", tarnledger_label="x", tarnledger_backup_ms="1", other_addon_enable="1")
        r.service("start")
        agent = wait_for(r.agent_pid, what="agent start")
        r.ask("backup")
        r.ask("status")
        self.upload(b"never restored")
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
        self.assertEqual([p for p in r.ks.rglob("*") if p.is_file() and p.name not in ("base.sh", "start-stop-daemon")], [])
        self.assertEqual(r.dbus(), {"other_addon_enable": "1"})
        self.assertEqual([p.name for p in r.tmp.rglob("*")], ["upload"], "nothing of the add-on left in /tmp")

        self.install()
        out = r.ash(r.ks / "scripts/uninstall_tarnledger.sh", "--remove-key")
        self.assertIn(f"deleted the agent key of {ADDRESS}", out.stdout)
        self.assertFalse(r.state.exists())

    # --- Backup and restore: the agent's commands, through the script --------------------------

    def real_router(self, router=None, **settings):
        """A router with the host build's agent installed, enabled, posting to the development
        ledger, its agent running."""
        r = router or self.router
        self.install(router=r, package=self.real_package)
        r.set(tarnledger_enable="1", tarnledger_api=self.ledger.url, **settings)
        r.service("start")
        wait_for(r.agent_pid, timeout=30, what="agent start")
        return r

    def identity(self, where: Path, label=None):
        """A state directory with a key of its own, made by the agent; its address."""
        out = agent_run("init", "--dir", str(where))
        if label is not None:
            agent_run("config", "--dir", str(where), f"--label={label}")
        return out.strip()

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_backup_is_served_once_and_only_its_own_names_are_removed(self):
        r = self.real_router(tarnledger_label="kitchen")
        address = (r.state / "address.txt").read_text().strip()
        self.assertEqual(r.web("backup"), "4711", "answered at once")
        answer = r.outcome("backup").split(" ")
        self.assertEqual(answer[0], "ok")
        served = r.upload / answer[1]
        self.assertRegex(answer[1], r"^tarnledger_backup_[0-9a-f]{16}\.tar\.gz$")
        self.assertEqual(served.stat().st_mode & 0o777, 0o600)
        self.assertEqual(r.dbus()["tarnledger_backup_ms"], answer[2])
        with tarfile.open(served) as tar:
            self.assertEqual(tar.getnames(), ["key.json", "key.pass", "address.txt", "seq", "tarnledger-backup.txt",
                                              "config.json"])
            self.assertEqual(tar.extractfile("key.json").read(), (r.state / "key.json").read_bytes())
            record = tar.extractfile("tarnledger-backup.txt").read().decode()
        self.assertIn(f"TAKEN_MS={answer[2]}\nADDRESS={address}\n", record)
        self.assertTrue(alive(r.agent_pid()), "a backup does not stop the agent")
        self.assertRegex(r.log(), rf"tarnledger: identity backup of {address} taken \(seq \d+\)")
        self.assertNotIn((r.state / "key.pass").read_text().strip(), r.log(), "the passphrase never reaches the log")

        # Its expiry removes only names the script hands out, and only from its folder.
        victim = r.tmp / "victim.tar.gz"
        victim.write_text("x")
        for name in ("../victim.tar.gz", "tarnledger_backup_../../victim.tar.gz", "tarnledger_backup_x.tar.gz",
                     "tarnledger_backup_0123456789abcdef0.tar.gz"):
            r.service("_expire", name, env={"TARN_BACKUP_TTL": "0"})
        self.assertTrue(victim.exists() and served.exists())
        # The page has it: the one backup served goes (the page names nothing on the command line).
        other = r.upload / "someone_else.tar.gz"
        other.write_text("x")
        self.assertEqual(r.ask("backup_done"), "ok")
        self.assertFalse(served.exists())
        self.assertTrue(victim.exists() and other.exists())

        # Never downloaded: gone after its time anyway; a new backup replaces an older one.
        first = r.ask("backup", env={"TARN_BACKUP_TTL": "60"}).split(" ")[1]
        second = r.ask("backup", env={"TARN_BACKUP_TTL": "1"}).split(" ")[1]
        self.assertNotEqual(first, second)
        self.assertFalse((r.upload / first).exists())
        wait_for(lambda: not (r.upload / second).exists(), timeout=10, what="expiry")

        # The command line: the agent writes the file and the script says what it holds.
        cli = self.dir / "cli.tar.gz"
        out = r.service("backup", str(cli))
        self.assertRegex(out.stdout.splitlines()[0], rf"^tarnledger: backup of {address} \(seq \d+\) written to {cli}$")
        self.assertEqual(cli.stat().st_mode & 0o777, 0o600)

        # Without a key there is nothing to back up; the agent's own error reaches the admin.
        r.service("stop")
        shutil.rmtree(r.state)
        self.assertEqual(r.ask("backup"), "nokey")
        out = r.service("backup", str(self.dir / "none.tar.gz"), check=False)
        self.assertEqual((out.returncode, out.stderr), (1, "tarnledger: no backup written: keystore not found\n"))

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_restore_upload_is_checked_handed_to_the_agent_and_deleted(self):
        r = self.real_router()
        address = (r.state / "address.txt").read_text().strip()
        agent = r.agent_pid()
        other_dir = self.dir / "other"
        other = self.identity(other_dir, label="moved <old> router")
        archive = self.dir / "other.tar.gz"
        taken = agent_run("backup", "--dir", str(other_dir), str(archive)).split("TAKEN_MS=")[1].split()[0]
        data = archive.read_bytes()

        # Only the file under the name handed out: nothing else runs anything.
        self.assertEqual(r.ask("restore"), "error", "no name handed out")
        self.upload(b"")
        (r.upload / r.private.joinpath("upload").read_text().split()[0]).unlink()
        self.assertEqual(r.ask("restore"), "error", "nothing was uploaded")
        self.assertEqual(r.agent_pid(), agent, "nothing was handed to the agent, nothing stopped")

        # Another identity: the agent asks for confirmation; the upload is gone all the same, so
        # the page uploads it again and asks to replace.
        uploaded = r.upload / self.upload(data)
        self.assertEqual(r.web("restore"), "4711", "answered at once")
        answer = r.outcome("restore")
        self.assertEqual(answer, "\t".join(["RESULT=confirm", "REASON=another-identity", f"ADDRESS={other}",
                                            f"TAKEN_MS={taken}", "SEQ=0", f"PRESENT={address}"]))
        self.assertFalse(uploaded.exists())
        self.assertEqual(list(r.private.glob("restore*")), [])
        self.assertEqual((r.state / "address.txt").read_text().strip(), address)
        self.assertNotIn("tarnledger_restored_ms", r.dbus())
        wait_for(r.agent_pid, what="the agent started again")

        uploaded = r.upload / self.upload(data)
        fields = answer_lines(r.ask("replace"))
        self.assertEqual((fields["RESULT"], fields["ADDRESS"], fields["PRESENT"], fields["LABEL"]),
                         ("restored", other, address, "moved <old> router"))
        self.assertTrue(fields["REPLACED"].startswith(str(r.state / "replaced-")))
        self.assertFalse(uploaded.exists())
        # The answer's file holds the agent's lines JSON-escaped (a label may hold anything).
        self.assertEqual(json.loads((r.upload / "tarnledger_answer_replace.json").read_text())["result"],
                         "\t".join(f"{k}={v}" for k, v in fields.items()))
        self.assertEqual((r.state / "address.txt").read_text().strip(), other)
        # The label moves with the key; the page shows when the backup was taken.
        self.assertEqual(r.dbus()["tarnledger_label"], "moved <old> router")
        self.assertEqual(r.dbus()["tarnledger_restored_ms"], taken)
        when = time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(int(taken) // 1000))
        self.assertIn(f"tarnledger: identity {other} restored from a backup taken at {when} (seq {fields['SEQ']})",
                      r.syslog())
        self.assertIn(f"the previous identity {address} is kept in {fields['REPLACED']}", r.log())
        wait_for(lambda: r.agent_pid() and r.agent_pid() != agent, what="the agent started again")

        # A refusal: the answer says why, the log has the agent's words, the upload is gone.
        uploaded = r.upload / self.upload(b"PK\x03\x04 not a backup")
        self.assertEqual(r.ask("restore"), "RESULT=refused\tREASON=notbackup")
        self.assertRegex(r.log(), r"restore refused \(notbackup\): .+; the state directory was not changed\n")
        self.assertFalse(uploaded.exists())

        # Busy: another start, stop or restore holds the lock.
        uploaded = r.upload / self.upload(data)
        (r.private / "lock").mkdir()
        (r.private / "lock/pid").write_text(f"{os.getpid()}\n")
        started = time.monotonic()
        self.assertEqual(r.ask("restore"), "busy")
        self.assertGreaterEqual(time.monotonic() - started, 25)
        self.assertFalse(uploaded.exists())
        shutil.rmtree(r.private / "lock")
        self.assertEqual(list(r.private.glob("restore*")), [])

    def test_uploads_are_taken_once_checked_and_never_left_behind(self):
        """The web server stores an upload under the name the page chose, through a link or into a
        file someone else made. So the page uploads under a name the script hands out; the restore
        takes only that file, only a regular file of this user with one link, copies it into the
        private folder and removes it, whatever it was; any other upload of ours goes at the next
        request or start, and so does the handed-out one once it is stale."""
        r = self.router
        self.install()
        r.set(tarnledger_enable="1")
        outside = self.dir / "outside"
        outside.write_bytes(b"someone's file")

        def refused(prepare, what):
            with self.subTest(what):
                name = self.upload(b"")
                path = r.upload / name
                path.unlink()
                prepare(path)
                self.assertEqual(r.ask("restore"), "error")
                self.assertFalse(path.exists() or path.is_symlink(), "removed")
                self.assertEqual(r.calls("restore"), [], "nothing handed to the agent")
                self.assertEqual(list(r.private.glob("restore*")), [])
                self.assertEqual(outside.read_bytes(), b"someone's file")

        refused(lambda p: p.symlink_to(outside), "a link")
        refused(lambda p: p.mkdir(), "a directory")
        refused(lambda p: os.link(outside, p), "a second link")
        def foreign(p):
            p.write_bytes(b"not ours")
            os.chown(p, 65534, 65534)
        refused(foreign, "another user's file")

        # Taken once: a second restore finds nothing; a name never handed out is never taken.
        name = self.upload(b"archive")
        self.assertEqual(r.ask("restore"), "RESULT=refused\tREASON=notbackup")   # not a stand-in backup
        self.assertFalse((r.upload / name).exists())
        (r.upload / name).write_bytes(b"again")
        self.assertEqual(r.ask("restore"), "error")
        self.assertFalse((r.upload / name).exists(), "swept: no longer handed out")

        # Swept at every request and at start: other uploads of ours, the fixed name of earlier
        # versions, and the handed-out one once stale; the fresh one stays for its restore.
        def ours_left():
            return sorted(p.name for p in r.upload.iterdir() if p.name.startswith(("tarnledger_upload_", "tarnledger_restore")))
        for request in (lambda: r.ask("status"), lambda: r.service("start"), lambda: r.service("status")):
            stray = r.upload / "tarnledger_upload_0123456789abcdef.tar.gz"
            stray.write_bytes(b"left")
            (r.upload / "tarnledger_restore.tar.gz").write_bytes(b"left by an earlier version")
            fresh = self.upload(b"fresh")
            request()
            self.assertEqual(ours_left(), [fresh])
        handed, at = r.private.joinpath("upload").read_text().split()
        r.private.joinpath("upload").write_text(f"{handed} {int(at) - 3600}\n")
        r.ask("status")
        self.assertEqual(ours_left(), [])

        # Early refusals leave nothing either: the private folder refused, every upload of ours goes.
        self.upload(b"pending")
        shutil.rmtree(r.private)
        r.private.symlink_to(self.dir)
        self.assertEqual(r.web("restore"), "error")
        self.assertEqual(ours_left(), [])
        r.private.unlink()

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_restore_keeps_modes_and_the_larger_counter(self):
        r = self.real_router(tarnledger_label="kitchen")
        address = (r.state / "address.txt").read_text().strip()
        backup = self.dir / "mine.tar.gz"
        agent_run("backup", "--dir", str(r.state), str(backup))
        wait_for(lambda: int((r.state / "seq").read_text() or 0) >= 2, timeout=30, what="the first cycle")
        present = int((r.state / "seq").read_text())

        # The same identity: no question, the present counter stays when it is the larger one.
        self.upload(backup.read_bytes())
        fields = answer_lines(r.ask("restore"))
        self.assertEqual((fields["RESULT"], fields["ADDRESS"]), ("restored", address))
        self.assertNotIn("REPLACED", fields)
        self.assertGreaterEqual(int(fields["SEQ"]), present)
        modes = {p.name: p.stat().st_mode & 0o777 for p in r.state.iterdir()}
        self.assertEqual({n: modes[n] for n in ("key.json", "key.pass", "seq", "config.json", "address.txt")},
                         {"key.json": 0o600, "key.pass": 0o600, "seq": 0o600, "config.json": 0o600,
                          "address.txt": 0o644})
        self.assertEqual(r.state.stat().st_mode & 0o777, 0o700)
        wait_for(r.agent_pid, what="agent started again")

        # A higher archived counter wins: the archive rewritten with seq 12345678901234567.
        entries = members(backup.read_bytes())
        entries["seq"] = b"12345678901234567\n"
        self.upload(archive(entries.items()))
        fields = answer_lines(r.ask("restore"))
        self.assertEqual((fields["RESULT"], fields["SEQ"]), ("restored", "12345678901234567"))
        self.assertGreaterEqual(int((r.state / "seq").read_text()), 12345678901234567)  # the agent runs again

        # The command line does the same with files, and says what the agent said.
        other_dir = self.dir / "other"
        other = self.identity(other_dir)
        theirs = self.dir / "other.tar.gz"
        taken = agent_run("backup", "--dir", str(other_dir), str(theirs)).split("TAKEN_MS=")[1].split()[0]
        when = time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(int(taken) // 1000))
        out = r.service("restore", str(theirs), check=False)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr.splitlines(), [
            f"tarnledger: this router holds another identity ({address}); the backup holds {other} "
            f"(taken at {when}, seq 0)",
            "tarnledger: add --replace to replace it (a copy of it is kept in the state directory)"])
        out = r.service("restore", str(theirs), "--replace")
        lines = out.stdout.splitlines()
        self.assertRegex(lines[0], rf"^tarnledger: restored the identity {other} from {theirs} "
                                   rf"\(backup taken at {when}\), seq 123456789012345\d\d$")
        self.assertRegex(lines[1], rf"^tarnledger: the previous identity {address} is kept in {r.state}/replaced-")
        self.assertTrue(theirs.exists(), "the admin's own file stays")
        wait_for(r.agent_pid, what="the agent started again")

        theirs.write_bytes(b"not a backup")
        out = r.service("restore", str(theirs), check=False)
        self.assertEqual(out.returncode, 1)
        self.assertRegex(out.stderr, r"^tarnledger: not restored \(notbackup\): .+; the state directory was not changed\n$")
        for args in ((str(theirs), "--force"), (str(theirs), "--replace", "x"), ()):
            self.assertEqual(r.service("restore", *args, check=False).returncode, 2, args)
        self.assertEqual(r.service("restore", str(self.dir / "nothing"), check=False).returncode, 1)

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_hostile_or_broken_archives_change_nothing(self):
        r = self.real_router()
        backup = self.dir / "mine.tar.gz"
        agent_run("backup", "--dir", str(r.state), str(backup))
        good = members(backup.read_bytes())
        outside = self.dir / "outside"
        outside.mkdir()
        (outside / "passwd").write_text("root:x:0:0\n")
        other_key = self.dir / "other"
        self.identity(other_key)

        def with_(name, value):
            return [*[(n, d) for n, d in good.items() if n != name], (name, value)]

        def link_to(target, kind=tarfile.SYMTYPE):
            def set_link(info):
                info.type, info.linkname = kind, target
            return set_link

        def as_dir(info):
            info.type, info.mode = tarfile.DIRTYPE, 0o755

        def as_fifo(info):
            info.type = tarfile.FIFOTYPE

        without = lambda name: [(n, d) for n, d in good.items() if n != name]
        cases = [
            ("path traversal", [*good.items(), ("../../../outside/passwd", b"owned\n")], "unsafe"),
            ("absolute path", [*good.items(), (f"{outside}/passwd", b"owned\n")], "unsafe"),
            ("dotted names", [("./" + n, d) for n, d in good.items()], "unsafe"),
            ("symbolic link as key", with_("key.json", link_to(f"{outside}/passwd")), "unsafe"),
            ("link then a file through it", [*good.items(), ("cfg", link_to(str(outside))), ("cfg/passwd", b"owned\n")],
             "unsafe"),
            ("two names in one", [*without("key.pass"), ("key.json key.pass", b"x\n")], "unsafe"),
            ("hard link", with_("key.pass", link_to(f"{outside}/passwd", tarfile.LNKTYPE)), "unsafe"),
            ("directory", [*good.items(), ("keys", as_dir)], "unsafe"),
            ("fifo", with_("seq", as_fifo), "unsafe"),
            ("a file twice", [*good.items(), ("seq", b"1\n")], "unsafe"),
            ("unknown file", [*good.items(), ("install.sh", b"#!/bin/sh\n")], "unsafe"),
            ("key file missing", without("key.pass"), "incomplete"),
            ("backup record missing", without("tarnledger-backup.txt"), "incomplete"),
            ("oversized file", with_("key.json", b"x" * 20000), "toolarge"),
            ("decompression bomb", with_("config.json", b" " * 400000), "toolarge"),
            ("sequence beyond 64 bits", with_("seq", b"9223372036854775808\n"), "badfile"),
            ("sequence that is not a number", with_("seq", b"12; rm -rf /\n"), "badfile"),
            ("record of another address",
             with_("tarnledger-backup.txt", b"FORMAT=1\nTAKEN_MS=1\nADDRESS=0x" + b"1" * 40 + b"\nSEQ=1\n"), "badfile"),
            ("address that is not one", with_("address.txt", b"0x<script>\n"), "badfile"),
            ("key of another address", with_("key.json", (other_key / "key.json").read_bytes()), "badkey"),
        ]
        identity = snapshot(r.state, skip=("pid", "daemon.lock", "seq", "seq.lock", "state.json", "status.json",
                                           "status.env", "attempt.json", "key.lock"))
        seq = int((r.state / "seq").read_text() or 0)
        for name, entries, reason in cases:
            with self.subTest(name):
                name = self.upload(archive(entries))
                fields = answer_lines(r.ask("restore"))
                self.assertEqual((fields["RESULT"], fields["REASON"]), ("refused", reason))
                self.assertFalse((r.upload / name).exists())
        for name, data, reason in [("not gzip", b"PK\x03\x04 not a tar.gz", "notbackup"),
                                   ("truncated", archive(good.items())[:200], "notbackup"),
                                   ("gzip of garbage", gzip.compress(os.urandom(3000)), "notbackup"),
                                   ("empty", b"", "notbackup"),
                                   ("too large to be a backup", os.urandom(70000), "toolarge")]:
            with self.subTest(name):
                self.upload(data)
                self.assertEqual(answer_lines(r.ask("restore"))["REASON"], reason)
        self.assertEqual(snapshot(r.state, skip=("pid", "daemon.lock", "seq", "seq.lock", "state.json", "status.json",
                                                 "status.env", "attempt.json", "key.lock")), identity)
        self.assertGreaterEqual(int((r.state / "seq").read_text() or 0), seq)
        self.assertEqual((outside / "passwd").read_text(), "root:x:0:0\n")
        self.assertEqual([p.name for p in r.private.iterdir() if p.name.startswith("restore")], [],
                         "nothing of the uploads left in /tmp")
        self.assertIn("restore refused (unsafe): ", r.log())
        wait_for(r.agent_pid, what="the agent runs again")

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_a_restore_cut_short_is_completed_or_dropped_at_the_next_start(self):
        """The agent's restore ends (SIGKILL) at each step of a restore the page asked for; the
        script's next start leaves one identity whole, the old or the new, and the counter never
        below the old one. A restore the former shell script had staged is completed too."""
        r = self.real_router()
        old = (r.state / "address.txt").read_text().strip()
        old_archive = self.dir / "old.tar.gz"
        agent_run("backup", "--dir", str(r.state), str(old_archive))
        other_dir = self.dir / "other"
        new = self.identity(other_dir)
        new_archive = self.dir / "other.tar.gz"
        agent_run("backup", "--dir", str(other_dir), str(new_archive))
        # Only the restore meets the hook; the start after it completes what the restore left.
        wrapper = self.dir / "cut-restore"
        seen = set()
        for step in range(1, 80):
            with self.subTest(step=step):
                wrapper.write_text(f'#!/bin/sh\n[ "$2" != restore ] || export TARN_TEST_JOURNAL_STEP={step}\nexec "$@"\n')
                wrapper.chmod(0o755)
                before = int((r.state / "seq").read_text() or 0)
                self.upload(new_archive.read_bytes())
                answer = r.ask("replace", env={"TARN_AGENT_WRAPPER": str(wrapper)})
                wait_for(r.agent_pid, timeout=30, what="the agent started again")
                now = agent_run("address", "--dir", str(r.state)).strip()
                self.assertIn(now, (old, new))
                self.assertEqual((r.state / "address.txt").read_text().strip(), now)
                self.assertFalse((r.state / ".restore").exists())
                self.assertGreaterEqual(int((r.state / "seq").read_text() or 0), before)
                seen.add(now)
                if answer.startswith("RESULT=restored"):
                    break
                self.assertEqual(answer, "error")
                if now == new:   # back to the old identity for the next step
                    self.upload(old_archive.read_bytes())
                    self.assertTrue(r.ask("replace").startswith("RESULT=restored"))
        else:
            self.fail("the restore never finished")
        self.assertEqual(seen, {old, new}, "some steps left the old identity, later ones the new")

        # What the former shell restore staged (its files and a ready mark) is completed at start.
        r.service("stop")
        staged = r.state / ".restore"
        shutil.rmtree(staged, ignore_errors=True)
        staged.mkdir(mode=0o700)
        for name in ("key.json", "key.pass", "address.txt"):
            shutil.copy(other_dir / name, staged / name)
        (staged / "seq").write_text("99\n")
        (staged / "ready").write_text("")
        r.service("start")
        self.assertFalse(staged.exists())
        self.assertEqual(agent_run("address", "--dir", str(r.state)).strip(), new)
        self.assertGreaterEqual(int((r.state / "seq").read_text()), 99)

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_a_restore_that_will_not_happen_leaves_the_agent_alone(self):
        """The agent is asked first whether it would restore (restore --check 1): a refused archive,
        or another identity without --replace, through the page and over SSH, leaves the same
        supervisor and agent running, the counter where it was and no extra post to the ledger."""
        r = self.real_router()
        wait_for(lambda: "heartbeat http=200" in r.log(), timeout=30, what="the first heartbeat")
        address = agent_run("address", "--dir", str(r.state)).strip()
        supervisor, agent = r.supervisor_pid(), r.agent_pid()
        seq = (r.state / "seq").read_text()
        posts = self.ledger.posts(address)
        self.assertTrue(posts)
        other_dir = self.dir / "other"
        self.identity(other_dir)
        theirs = self.dir / "other.tar.gz"
        agent_run("backup", "--dir", str(other_dir), str(theirs))
        junk = self.dir / "junk.tar.gz"
        junk.write_bytes(b"PK\x03\x04 not a backup")

        def page(data):
            self.upload(data)
            return r.ask("restore")

        cases = [
            ("junk through the page", lambda: page(junk.read_bytes()), "RESULT=refused\tREASON=notbackup"),
            ("another identity through the page", lambda: page(theirs.read_bytes()), "RESULT=confirm\tREASON=another-identity"),
            ("junk over SSH", lambda: r.service("restore", str(junk), check=False).stderr, "not restored (notbackup)"),
            ("another identity over SSH", lambda: r.service("restore", str(theirs), check=False).stderr,
             "add --replace to replace it"),
            ("no file over SSH", lambda: r.service("restore", str(self.dir / "nothing"), check=False).stderr,
             "tarnledger: no file"),
        ]
        for what, restore, answer in cases:
            with self.subTest(what):
                self.assertIn(answer, restore())
                self.assertEqual((r.supervisor_pid(), r.agent_pid()), (supervisor, agent))
                self.assertEqual(r.agents(), [agent])
                self.assertEqual(r.web("status"), "running ok")
        self.assertEqual(r.syslog().count("tarnledger: agent started"), 1)
        r.service("stop")   # waits for a cycle in progress: every post is in by now
        self.assertEqual((r.state / "seq").read_text(), seq)
        self.assertEqual(self.ledger.posts(address), posts)

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_a_restore_leaves_a_stopped_agent_stopped(self):
        """An agent stopped on purpose, enabled or switched off, stays stopped through a restore,
        whether it restored or not, through the page and over SSH."""
        r = self.real_router()
        address = agent_run("address", "--dir", str(r.state)).strip()
        own = self.dir / "own.tar.gz"
        agent_run("backup", "--dir", str(r.state), str(own))
        r.service("stop")
        for enabled, state in (("1", "stopped ok"), ("0", "disabled ok")):
            r.set(tarnledger_enable=enabled)
            for what, data, result in (("own backup", own.read_bytes(), "restored"),
                                       ("junk", b"not a backup", "refused")):
                with self.subTest(enabled=enabled, restore=what):
                    self.upload(data)
                    self.assertEqual(answer_lines(r.ask("restore"))["RESULT"], result)
                    if result == "restored":
                        self.assertIn(f"restored the identity {address}", r.service("restore", str(own)).stdout)
                    self.assertIsNone(r.supervisor_pid())
                    self.assertEqual(r.agents(), [])
                    self.assertEqual(r.web("status"), state)
        self.assertEqual(r.syslog().count("tarnledger: agent started"), 1)

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_start_with_the_agent_switched_off_completes_a_cut_restore(self):
        """A restore cut off (SIGKILL) right after key.json was put in place, before key.pass, with
        the agent switched off: start (the boot hook) still has the agent open its state
        directory, so key.json and key.pass unlock together again, and status shows the new
        address."""
        r = self.real_router()
        r.set(tarnledger_enable="0")
        self.assertEqual(r.service("restart").stdout, "tarnledger: disabled\n")
        old = agent_run("address", "--dir", str(r.state)).strip()
        other_dir = self.dir / "other"
        new = self.identity(other_dir)
        new_archive = self.dir / "other.tar.gz"
        agent_run("backup", "--dir", str(other_dir), str(new_archive))
        keys = ("key.json", "key.pass")
        new_keys = {n: (other_dir / n).read_bytes() for n in keys}
        cut_restore_after_key_json(REAL_AGENT, r.state, new_archive, new_keys["key.json"])
        self.assertNotEqual((r.state / "key.pass").read_bytes(), new_keys["key.pass"])
        self.assertTrue((r.state / ".restore").exists())

        self.assertEqual(r.service("start").stdout, "tarnledger: disabled\n")
        self.assertEqual({n: (r.state / n).read_bytes() for n in keys}, new_keys)
        self.assertFalse((r.state / ".restore").exists())
        self.assertEqual(r.agents(), [])
        self.assertIn(f"address: {new}\n", r.service("status").stdout)
        self.assertEqual(agent_run("address", "--dir", str(r.state)).strip(), new, "the key unlocks")
        self.assertNotEqual(new, old)

    def test_the_scripts_ask_the_agent_rather_than_read_its_files(self):
        """What the scripts know of the state directory (a key, its address, whether the agent
        runs and its process, its status) comes from the agent's info: no line of the service, its
        adapter, the installer or the uninstaller names a file of the agent's (one in the state
        directory, or its pid file in /tmp)."""
        for script in SCRIPTS:
            with self.subTest(script):
                self.assertEqual(agent_file_mentions(SOURCES / script), [])

    @unittest.skipUnless(REAL_AGENT and DEVLEDGER, NEEDS_AGENT)
    def test_moving_to_a_new_router_keeps_the_ledger_accepting(self):
        """A backup of one state directory restored into a fresh one posts above the old last."""
        package, ledger = self.real_package, self.ledger

        old = self.router
        self.install(router=old, package=package)
        old.set(tarnledger_enable="1", tarnledger_api=ledger.url, tarnledger_label="old router")
        old.service("start")
        wait_for(lambda: "heartbeat http=200" in old.log(), what="first heartbeat")
        address = (old.state / "address.txt").read_text().strip()
        self.assertEqual(old.ask("once"), "ok")
        wait_for(lambda: old.log().count("heartbeat http=200") >= 2, what="second heartbeat")
        # The move: stop the old agent, back up, restore on the new router.
        old.set(tarnledger_enable="0")
        self.assertEqual(old.ask("restart"), "ok")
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
        new = Router(make_workdir("new-router-", self.work), self.applets)
        self.addCleanup(new.stop_everything)
        self.install(router=new, package=package)
        new.set(tarnledger_api=ledger.url)
        out = new.service("restore", str(backup))
        self.assertIn(f"restored the identity {address}", out.stdout)
        self.assertEqual(int((new.state / "seq").read_text()), last)
        self.assertEqual(new.dbus()["tarnledger_label"], "old router")
        for name in IDENTITY:
            self.assertEqual((new.state / name).read_bytes(), (old.state / name).read_bytes(), name)
        new.set(tarnledger_enable="1")
        new.service("start")
        wait_for(lambda: "heartbeat http=200" in new.log(), timeout=30, what="heartbeat from the new router")
        # (the log line comes as the answer does; the status files right after it)
        wait_for(lambda: (new.state / "status.json").exists(), what="the status files")
        posts = ledger.posts(address)
        moved = [p for p in posts if p[1] > last]
        self.assertTrue(moved, posts)
        self.assertTrue(all(status in (200, 409) for _, _, status in moved), moved)
        status = json.loads((new.state / "status.json").read_text())
        self.assertTrue(status["lastOK"], status)
        self.assertGreater(status["seq"], last)
        self.assertNotIn((old.state / "key.pass").read_text().strip(), new.log() + old.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
