#!/usr/bin/env python3
"""The plain Merlin package and its shell scripts (install.sh, uninstall.sh, tarnledger.sh) under
BusyBox ash with only the router's applets on PATH, on a temporary Merlin router (harness.py)
beside another add-on, with the stand-in agent that records its argument vectors."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # the repository: the tests' one import root
from merlin.tests.harness import (ADDON, FOLDER, OTHER_HOOKS, OTHER_PAGE, PLATFORM, REPO, Merlin,  # noqa: E402
                                  build_package, firmware, other_addon, other_state, unpack)
from tests.addon.base import (STUB_ADDRESS, agent_calls, busybox_applets, cut_restore_after_key_json,  # noqa: E402
                              make_workdir, wait_for)
from tests.addon.shell_check import agent_file_mentions, findings  # noqa: E402

REAL_AGENT = os.environ.get("TARN_LEDGER_BIN")

EXECUTABLE = {"install.sh", "uninstall.sh", "tarnledger.sh", "tarn-ledger"}
PAYLOAD = EXECUTABLE | {"install_checks.sh", "tarnledger_service.sh", "tarnledger.asp", "tarnledger.js",
                        "tarnledger_merlin.js", "tarnledger.css", "version"}
SHARED = REPO / "softcenter/tarnledger"
HELPER = PLATFORM / "helper.sh"
# Each script of the add-on, whether it writes only into its private directory, and the scripts
# whose functions it calls (what it sources, or what sources it; the firmware's helper.sh).
SCRIPTS = [
    (ADDON / "tarnledger/install.sh", False, [SHARED / "install_checks.sh", HELPER]),
    (ADDON / "tarnledger/uninstall.sh", False, []),
    (ADDON / "tarnledger/tarnledger.sh", True, [SHARED / "scripts/tarnledger_service.sh", HELPER]),
    (SHARED / "scripts/tarnledger_service.sh", True, [ADDON / "tarnledger/tarnledger.sh", HELPER]),
]


def tree(root: Path, skip=()):
    """Every path under root with its type, mode and content."""
    found = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        if any(rel == s or rel.startswith(s + "/") for s in skip):
            continue
        st = p.lstat()
        content = p.read_bytes() if stat.S_ISREG(st.st_mode) else os.readlink(p) if p.is_symlink() else None
        found[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return found


class MerlinScriptsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = make_workdir("tarn-merlin-")
        cls.applets = busybox_applets(cls.work / "busybox")
        cls.package = build_package(cls.work / "dist")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.router = Merlin(make_workdir("router-", self.work), self.applets)
        self.addCleanup(self.router.stop_everything)

    def calls(self, command=None):
        return agent_calls(self.router.argv_log, command)

    def configs(self):
        """The agent's config calls that store a configuration (not the verdicts of --check)."""
        return [c for c in self.calls("config") if not any(a.startswith("--check") for a in c)]

    def test_scripts_use_only_what_the_router_has(self):
        """The SoftCenter add-on's reading of its scripts (tests/addon/shell_check.py): only
        the router's ash, its applets and the firmware's tools; locals in functions; the service
        writes only into its private directory."""
        for script, private_only, companions in SCRIPTS:
            with self.subTest(script.name):
                self.assertEqual(findings(script, private_writes_only=private_only, companions=companions), [])
        # A helper.sh function is known only through the firmware's helper.sh.
        self.assertTrue(any("am_settings_set is not" in f for f in findings(ADDON / "tarnledger/tarnledger.sh",
                                                                              companions=[SCRIPTS[3][0]])))

    def test_package_is_reproducible_and_verified(self):
        again = build_package(self.work / "again")
        self.assertEqual(self.package.name, "tarnledger-merlin.tar.gz")
        self.assertEqual(self.package.read_bytes(), again.read_bytes())
        self.assertEqual((self.work / "dist/1.0.0/tarnledger-merlin.tar.gz").read_bytes(), self.package.read_bytes())
        with tarfile.open(self.package) as tar:
            members = tar.getmembers()
        self.assertEqual([m.name for m in members], sorted(m.name for m in members))
        files = {m.name.removeprefix(FOLDER + "/"): m for m in members if m.isfile()}
        self.assertEqual(set(files), PAYLOAD | {"manifest.md5"})
        for m in members:
            self.assertTrue(m.name == FOLDER or m.name.startswith(FOLDER + "/"), m.name)
            self.assertEqual((m.uid, m.gid, m.mtime), (0, 0, 0), m.name)
            want = 0o755 if m.isdir() or m.name.removeprefix(FOLDER + "/") in EXECUTABLE else 0o644
            self.assertEqual(m.mode, want, m.name)
        # No .valid: SoftCenter's offline installer refuses this package instead of running it.
        self.assertNotIn(".valid", files)

        # The installer checks every file against the manifest before it touches the router.
        r = self.router
        other_addon(r)
        before = tree(r.root, skip=["tmp"])
        cases = [
            ("tarnledger.sh", lambda d: (d / "tarnledger.sh").write_text("#!/bin/sh\necho changed\n"),
             "tarnledger.sh does not match manifest.md5"),
            ("missing", lambda d: (d / "tarnledger.asp").unlink(), "tarnledger.asp is missing"),
            ("unlisted", lambda d: (d / "manifest.md5").write_text(
                "".join(l for l in (d / "manifest.md5").read_text().splitlines(True) if "tarnledger.css" not in l)),
             "tarnledger.css is not in manifest.md5"),
            ("no manifest", lambda d: (d / "manifest.md5").unlink(), "manifest.md5 is missing"),
            ("bad path", lambda d: (d / "manifest.md5").write_text(
                (d / "manifest.md5").read_text() + "d41d8cd98f00b204e9800998ecf8427e  ../escape\n"),
             "manifest.md5 names a bad path"),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                shutil.rmtree(r.root / "tmp" / FOLDER, ignore_errors=True)
                unpacked = unpack(self.package, r.root / "tmp")
                damage(unpacked)
                out = r.ash(unpacked / "install.sh", check=False)
                self.assertEqual(out.returncode, 1)
                self.assertIn(message, out.stderr)
                self.assertEqual(tree(r.root, skip=["tmp"]), before)

    def test_installer_checks_the_router_first(self):
        r = self.router
        other = other_addon(r)
        before = tree(r.root, skip=["tmp"])
        taken = [r.root / f"www/user/user{n}.asp" for n in range(2, 21)]
        cases = [
            ({"STUB_UNAME_M": "x86_64"}, {}, None, "needs an ARMv7 router (this machine is x86_64)"),
            ({"STUB_UNAME_R": "3.14.77"}, {}, None, "needs Linux 4.1 or later (this router runs 3.14.77)"),
            ({}, {"rc_support": "mssid 2.4G 5G update"}, None, "am_addons is not in nvram rc_support"),
            ({}, {"jffs2_scripts": "0"}, None, "nvram set jffs2_scripts=1; nvram commit"),
            ({}, {}, "softcenter", "the SoftCenter add-on of this agent is installed"),
            ({}, {}, "pages", "all 20 add-on pages of the web interface are taken"),
            ({"MODEL_JFFS_FREE_KB": "100"}, {}, None, "not enough free space on /jffs"),
            ({"TARN_AGENT_WRAPPER": "false"}, {}, None, "the agent binary does not run on this router"),
        ]
        for env, nvram, setup, message in cases:
            with self.subTest(message):
                for key in ("rc_support", "jffs2_scripts"):
                    (r.model / "nvram" / key).unlink(missing_ok=True)
                r.nvram(**nvram)
                if setup == "softcenter":
                    (r.root / "koolshare/scripts").mkdir(parents=True)
                    (r.root / "koolshare/scripts/tarnledger_config.sh").write_text("#!/bin/sh\n")
                if setup == "pages":
                    for page in taken:
                        page.write_text(f"<html>{page.name}</html>\n")
                out = r.install(self.package, env=env, check=False)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn(message, out.stderr)
                shutil.rmtree(r.root / "koolshare", ignore_errors=True)
                for page in taken:
                    page.unlink(missing_ok=True)
                self.assertEqual(tree(r.root, skip=["tmp"]), before)
        self.assertEqual(other_state(r), other)
        self.assertEqual(r.agents(), [])

    def test_install_upgrade_and_uninstall_beside_another_addon(self):
        r = self.router
        other = other_addon(r)
        menu_before = r.served_menu()
        out = r.install(self.package)
        self.assertIn("installed TARN ledger agent 1.0.0", out.stdout)
        for name, mode in [("tarn-ledger", 0o755), ("tarnledger.sh", 0o755), ("uninstall.sh", 0o755),
                           ("tarnledger.asp", 0o644), ("tarnledger.js", 0o644), ("version", 0o644)]:
            self.assertEqual(stat.S_IMODE((r.addon / name).stat().st_mode), mode, name)

        # One marked line in each hook, after the other add-on's lines, which stay byte for byte.
        ours = {
            "services-start": f"sh {r.addon}/tarnledger.sh services-start # tarnledger\n",
            "wan-event": f'sh {r.addon}/tarnledger.sh wan-event "$1" "$2" # tarnledger\n',
            "service-event": f'sh {r.addon}/tarnledger.sh service-event "$1" "$2" # tarnledger\n',
        }
        hooks = {name: (r.scripts / name).read_bytes() for name in ours}
        self.assertEqual(hooks["services-start"], OTHER_HOOKS["services-start"] + ours["services-start"].encode())
        self.assertEqual(hooks["wan-event"], OTHER_HOOKS["wan-event"] + b"\n" + ours["wan-event"].encode())
        self.assertEqual(hooks["service-event"], b"#!/bin/sh\n" + ours["service-event"].encode())
        for name in ours:
            self.assertTrue(os.access(r.scripts / name, os.X_OK), name)

        # The page: the first free user page, with its tab under Tools; the other page stays.
        self.assertEqual(r.our_page(), "user2.asp")
        self.assertEqual((r.root / "www/user/user2.asp").read_bytes(), (r.addon / "tarnledger.asp").read_bytes())
        menu = r.served_menu()
        self.assertIn('{url: "Tools_OtherSettings.asp", tabName: "Other Settings"},\n'
                      '{url: "user2.asp", tabName: "TARN Ledger"},\n{url: "user1.asp", tabName: "Other"},\n', menu)
        now = other_state(r)
        self.assertEqual((now["page"], now["tab"], now["settings"]), (other["page"], True, other["settings"]))
        self.assertEqual(r.settings_lines(), other["settings"], "installing stores no settings")

        # Installing again (an upgrade) keeps one line per hook, one page and one tab.
        (r.state).mkdir(mode=0o700)
        (r.state / "key.json").write_bytes(b"stand-in keystore of " + STUB_ADDRESS.encode() + b"\n")
        (r.state / "address.txt").write_bytes(STUB_ADDRESS.encode() + b"\n")
        identity = tree(r.state)
        r.install(self.package)
        self.assertEqual({name: (r.scripts / name).read_bytes() for name in ours}, hooks)
        self.assertEqual(r.our_page(), "user2.asp")
        self.assertEqual(r.served_menu().count('tabName: "TARN Ledger"'), 1)
        self.assertEqual(tree(r.state), identity)

        # An upgrade whose page changed: the old page and its tab go, the new one takes a place.
        newer = self.work / "newer"
        shutil.rmtree(newer, ignore_errors=True)
        unpacked = unpack(self.package, newer)
        page = unpacked / "tarnledger.asp"
        page.write_text(page.read_text().replace("<title>TARN Ledger</title>", "<title>TARN Ledger 2</title>"))
        subprocess.run(["bash", "-c", "md5sum $(sed 's/^[0-9a-f]*  //' manifest.md5) > manifest.md5.new && "
                        "mv manifest.md5.new manifest.md5"], cwd=unpacked, check=True)
        (r.root / "www/user/user3.asp").write_text("<html>a third add-on</html>\n")
        shutil.rmtree(r.root / "tmp" / FOLDER)
        shutil.copytree(unpacked, r.root / "tmp" / FOLDER)
        r.ash(r.root / "tmp" / FOLDER / "install.sh")
        self.assertEqual(r.our_page(), "user2.asp")
        self.assertIn(b"TARN Ledger 2", (r.root / "www/user/user2.asp").read_bytes())
        self.assertEqual(r.served_menu().count('tabName: "TARN Ledger"'), 1)
        self.assertEqual([p.name for p in (r.root / "www/user").glob("user*.asp")
                          if b'id="tarnledger_page"' in p.read_bytes()], ["user2.asp"])

        # Uninstall: exactly what was added goes; the identity and the other add-on stay.
        r.settings_file.write_bytes(other["settings"][0] + b"tarnledger_enable 0\ntarnledger_label a%20b\n"
                                    + b"".join(other["settings"][1:]))
        out = r.uninstall()
        self.assertIn("kept the agent key of " + STUB_ADDRESS, out.stdout)
        self.assertEqual(other_state(r), other)
        self.assertFalse((r.scripts / "service-event").exists(), "the hook the installer made")
        self.assertEqual(r.settings_lines(), other["settings"])
        self.assertEqual(r.served_menu(), menu_before)
        self.assertFalse(r.addon.exists())
        self.assertFalse(r.web.exists())
        self.assertEqual(sorted(p.name for p in (r.root / "www/user").iterdir()), ["user1.asp", "user3.asp"])
        self.assertEqual(tree(r.state), identity)
        self.assertFalse((r.root / "tmp/tarnledger").exists())

    def test_hooks_of_other_shapes(self):
        """A hook that is a link, one without #!/bin/sh, one not executable, one with our line of an
        older version: our line goes where the firmware reads it, once; the rest stays."""
        r = self.router
        target = r.root / "jffs/addons/otheraddon/wan-event.sh"
        target.parent.mkdir(parents=True)
        target.write_bytes(b"#!/bin/sh\necho other\n")
        (r.scripts / "wan-event").symlink_to(target)
        (r.scripts / "services-start").write_bytes(b"echo first\n")
        (r.scripts / "services-start").chmod(0o644)
        (r.scripts / "service-event").write_bytes(
            b"#!/bin/sh\r\necho crlf\r\nsh /jffs/addons/tarnledger/tarnledger.sh service-event $1 $2 # tarnledger\n")
        (r.scripts / "service-event").chmod(0o755)
        out = r.install(self.package)
        self.assertIn("made /jffs/scripts/services-start executable", out.stdout)
        self.assertTrue((r.scripts / "wan-event").is_symlink())
        self.assertEqual(target.read_bytes(),
                         f'#!/bin/sh\necho other\nsh {r.addon}/tarnledger.sh wan-event "$1" "$2" # tarnledger\n'.encode())
        self.assertEqual((r.scripts / "services-start").read_bytes(),
                         f"#!/bin/sh\necho first\nsh {r.addon}/tarnledger.sh services-start # tarnledger\n".encode())
        self.assertEqual((r.scripts / "service-event").read_bytes(),
                         f'#!/bin/sh\r\necho crlf\r\nsh {r.addon}/tarnledger.sh service-event "$1" "$2" # tarnledger\n'
                         .encode())
        r.uninstall()
        self.assertEqual(target.read_bytes(), b"#!/bin/sh\necho other\n")
        self.assertEqual((r.scripts / "services-start").read_bytes(), b"#!/bin/sh\necho first\n")
        self.assertEqual((r.scripts / "service-event").read_bytes(), b"#!/bin/sh\r\necho crlf\r\n")

        # A hook the installer made, to which another add-on added a line since: kept with it.
        r.install(self.package)
        (r.scripts / "wan-event").unlink()
        r.install(self.package)
        with open(r.scripts / "wan-event", "a") as f:
            f.write("sh /jffs/addons/later/later.sh # later\n")
        r.uninstall()
        self.assertEqual((r.scripts / "wan-event").read_text(), "#!/bin/sh\nsh /jffs/addons/later/later.sh # later\n")

    def test_settings_reach_the_agent_decoded_and_as_single_arguments(self):
        r = self.router
        r.install(self.package)
        proof = r.root / "tmp/proof"
        label = f'客厅 "A" $(touch {proof}) `touch {proof}` \\x41 50% done'
        from urllib.parse import quote
        r.settings_file.write_text(
            "otheraddon_enable 1\n"
            "tarnledger_enable 1\n"
            f"tarnledger_label {quote(label, safe='')}\n"
            "tarnledger_beacon 1\n"
            "tarnledger_api http://127.0.0.1:9\n"
            "tarnledger_proxy http://10.0.0.1:3128\n")
        env_log = r.root / "tmp/agent-env"
        r.service("start", env={"TARN_STUB_ENV_LOG": str(env_log)})
        wait_for(lambda: r.agents(), what="the agent")
        config = self.configs()[-1]
        self.assertEqual(config, ["config", "--dir", str(r.state), f"--label={label}", "--beacon", "1",
                                  "--listen=192.168.50.1:8765",
                                  f"--public-status={r.web}/tarnledger_status.json", "--api=http://127.0.0.1:9"])
        self.assertFalse(proof.exists())
        wait_for(env_log.exists, what="the agent's environment")
        self.assertEqual(env_log.read_text(), "HTTPS_PROXY=http://10.0.0.1:3128\n")
        # A value stored by hand, not encoded, is taken as it is.
        r.settings_file.write_text("tarnledger_enable 1\ntarnledger_label plain\\x41\ntarnledger_listen 192.168.1.1:8765\n")
        r.service("restart")
        self.assertEqual(self.configs()[-1][3:7], ["--label=plain\\x41", "--beacon", "0", "--listen=192.168.1.1:8765"])

    def test_hooks_start_once_and_the_page_asks_through_service_event(self):
        r = self.router
        r.install(self.package)
        r.settings_file.write_text("tarnledger_enable 1\n")
        # Boot: services-start, then wan-event for every WAN state, overlapping in the background.
        self.assertEqual(r.hook("services-start").returncode, 0)
        first = wait_for(r.agents, what="the agent")[0]
        runs = [r.hook("wan-event", "0", state, background=True)
                for state in ("init", "connecting", "connected", "connected", "disconnected")]
        for p in runs:
            p.wait(timeout=60)
        time.sleep(1)
        self.assertEqual(r.agents(), [first])
        service = r.web / "tarnledger_service.json"
        self.assertIn('"state": "running"', service.read_text())

        # The page's Apply: rc runs service-event start|restart tarnledger; the restart runs
        # detached and answers in tarnledger_answer.json.
        r.settings_file.write_text("tarnledger_enable 1\ntarnledger_label again\n")
        started = time.monotonic()
        self.assertEqual(r.hook("service-event", "restart", "tarnledger").returncode, 0)
        self.assertLess(time.monotonic() - started, 5, "service-event hands the work over at once")
        wait_for(lambda: (r.answer() or {}).get("action") == "restart", what="the answer")
        self.assertEqual(r.answer(), {"n": 1, "action": "restart", "result": "ok"})
        second = wait_for(r.agents, what="the restarted agent")[0]
        self.assertNotEqual(second, first)
        self.assertEqual(self.configs()[-1][3], "--label=again")

        # Every other rc command passes by: nothing happens, no answer.
        for action, target in [("restart", "wireless"), ("start", "tarnledgerx"), ("restart", "firewall")]:
            self.assertEqual(r.hook("service-event", action, target).returncode, 0)
        time.sleep(1)
        self.assertEqual(r.answer()["n"], 1)
        self.assertEqual(r.agents(), [second])

        # Disabled and applied: the agent stops.
        r.settings_file.write_text("tarnledger_enable 0\n")
        r.hook("service-event", "start", "tarnledger")
        wait_for(lambda: r.answer()["n"] == 2, what="the second answer")
        self.assertEqual(r.agents(), [])
        self.assertIn('"state": "disabled"', service.read_text())

    def test_page_mount_after_boot_and_when_all_pages_are_taken(self):
        r = self.router
        other = other_addon(r)
        r.install(self.package)
        # A reboot empties RAM: the pages, the menu copy and its bind mount are gone.
        for p in (r.root / "tmp/var/wwwext").iterdir():
            shutil.rmtree(p) if p.is_dir() and not p.is_symlink() else p.unlink()
        (r.root / "tmp/menuTree.js").unlink()
        shutil.rmtree(r.model / "binds")
        (r.root / "www/user/user1.asp").write_bytes(OTHER_PAGE)
        r.hook("services-start")
        self.assertEqual(r.our_page(), "user2.asp")
        self.assertIn('{url: "user2.asp", tabName: "TARN Ledger"},', r.served_menu())
        for name in ("tarnledger.js", "tarnledger_merlin.js", "tarnledger.css"):
            self.assertEqual((r.web / name).read_bytes(), (r.addon / name).read_bytes())
        # Mounting again changes nothing.
        menu = r.served_menu()
        r.service("mount")
        self.assertEqual(r.served_menu(), menu)
        self.assertEqual(r.our_page(), "user2.asp")

        # After a reboot with every other place taken: no page, and the system log says why.
        for p in (r.root / "tmp/var/wwwext").iterdir():
            shutil.rmtree(p) if p.is_dir() else p.unlink()
        for n in range(1, 21):
            (r.root / f"www/user/user{n}.asp").write_text(f"<html>{n}</html>\n")
        out = r.service("mount", check=False)
        self.assertEqual(out.returncode, 1)
        self.assertIsNone(r.our_page())
        self.assertIn("tarnledger: all 20 add-on pages of the web interface are taken", r.syslog())
        self.assertEqual(other_state(r)["settings"], other["settings"])

    def test_the_page_sees_the_agents_verdict_on_the_saved_settings(self):
        """The page cannot ask the agent before it saves: after each save (and when the page is
        mounted) the service publishes the agent's verdict on what was saved."""
        r = self.router
        r.install(self.package)
        r.settings_file.write_text('tarnledger_enable 1\ntarnledger_label a%22b\ntarnledger_beacon 1\n'
                                   'tarnledger_listen 192.168.050.1:80\n')
        r.hook("service-event", "restart", "tarnledger")
        wait_for(lambda: (r.answer() or {}).get("action") == "restart", what="the answer")
        verdict = json.loads((r.web / "tarnledger_check.json").read_text())
        self.assertEqual((verdict["label"], verdict["labelChanged"], verdict["beacon"]), ("ab", True, False))
        self.assertEqual(verdict["listenError"], "beacon listen must be a LAN IPv4 address on port 8765")
        self.assertEqual(self.calls("config")[-1][:6], ["config", "--check", "1", '--label=a"b', "--beacon", "1"])
        # Mounted at boot: the same, before anything is saved.
        (r.web / "tarnledger_check.json").unlink()
        r.hook("services-start")
        self.assertEqual(json.loads((r.web / "tarnledger_check.json").read_text()), verdict)

    def test_the_agent_judges_what_is_typed_before_it_is_saved(self):
        """The page posts what is typed as tarnledger_try_* keys with all the settings and asks for
        a check (action_script start_tarnledgercheck); the service answers with the agent's
        verdict, named by the check's number, and takes the keys out of custom_settings.txt
        again, everything else as it was."""
        r = self.router
        other = other_addon(r)
        r.install(self.package)
        ours = b"tarnledger_enable 1\ntarnledger_label saved\n"
        r.settings_file.write_bytes(b"".join(other["settings"]) + ours + b"tarnledger_try_label %3C%25b%25%3E%20%22c%22\n"
                                    b"tarnledger_try_beacon 1\ntarnledger_try_listen 192.168.050.1:8765\ntarnledger_try_n 42\n")
        r.hook("service-event", "start", "tarnledgercheck")
        answer = wait_for(lambda: (r.answer() or {}).get("action") == "check:42" and r.answer(), what="the verdict")
        verdict = json.loads(answer["result"])
        self.assertEqual(verdict["label"], "<%b%> c")
        self.assertNotEqual(verdict["listenError"], "")
        self.assertEqual(verdict["listenReason"], "leading-zero", "the agent's verdict as it gave it")
        self.assertEqual(self.calls("config")[-1][:7], ["config", "--check", "1", '--label=<%b%> "c"', "--beacon", "1",
                                                        "--listen=192.168.050.1:8765"])
        self.assertNotIn(b"<", (r.web / "tarnledger_answer.json").read_bytes(), "served through the template engine")
        self.assertEqual(r.settings_lines(), other["settings"] + ours.splitlines(keepends=True))
        self.assertEqual(r.agents(), [], "nothing started")

    def test_the_ledger_url_and_the_proxy_are_judged_with_what_is_typed(self):
        """The typed ledger URL and proxy (encoded as the label is) reach the agent's verdict as
        one argument each; an unchanged proxy comes as tarnledger_try_keep_proxy and the saved one
        is judged; the answer and the saved verdict carry no proxy text (it may hold a password)."""
        r = self.router
        r.install(self.package)
        saved = "tarnledger_enable 1\ntarnledger_proxy http://u:saved-pw@10.0.0.1:3128\ntarnledger_api http://127.0.0.1:9\n"
        r.settings_file.write_text(saved + "tarnledger_try_label a\ntarnledger_try_api http://example.com/%20x\n"
                                   "tarnledger_try_proxy http://u:typed%20pw@h:1\ntarnledger_try_n 7\n")
        r.hook("service-event", "start", "tarnledgercheck")
        answer = wait_for(lambda: (r.answer() or {}).get("action") == "check:7" and r.answer(), what="the verdict")
        self.assertEqual(self.calls("config")[-1][-2:], ["--api=http://example.com/ x", "--proxy=http://u:typed pw@h:1"])
        verdict = json.loads(answer["result"])
        self.assertEqual((verdict["apiReason"], verdict["proxy"], verdict["proxyReason"]), ("default", "", "syntax"))
        self.assertEqual(r.settings_file.read_text(), saved, "what was typed taken out again")

        r.settings_file.write_text(saved + "tarnledger_try_label a\ntarnledger_try_keep_proxy 1\ntarnledger_try_n 8\n")
        r.hook("service-event", "start", "tarnledgercheck")
        answer = wait_for(lambda: (r.answer() or {}).get("action") == "check:8" and r.answer(), what="the verdict")
        self.assertEqual(self.calls("config")[-1][-2:], ["--api=", "--proxy=http://u:saved-pw@10.0.0.1:3128"])
        self.assertEqual(json.loads(answer["result"])["proxyReason"], "")
        self.assertNotIn(b"saved-pw", (r.web / "tarnledger_answer.json").read_bytes())

        # The verdict on the saved settings, published for the page: the saved URL and proxy.
        r.settings_file.write_text(saved)
        r.hook("service-event", "restart", "tarnledger")
        wait_for(lambda: (r.answer() or {}).get("action") == "restart", what="the answer")
        self.assertEqual(self.calls("config")[-1][-2:], ["--api=http://127.0.0.1:9", "--proxy=http://u:saved-pw@10.0.0.1:3128"])
        self.assertNotIn(b"saved-pw", (r.web / "tarnledger_check.json").read_bytes())
        r.service("stop")

    def test_connection_check_and_diagnostics_through_service_event(self):
        """The page's check and diagnostics arrive as rc's service-event, handed over at once: the
        check runs on its own with the saved proxy (one at a time), its steps in the add-on's
        folder in RAM; the diagnostics are written there under a one-time .cab name and removed
        when the page has them."""
        r = self.router
        r.install(self.package)
        env_log = r.root / "tmp/agent-env"
        r.settings_file.write_text("tarnledger_enable 0\ntarnledger_proxy http://u:pw@10.0.0.1:3128\n")
        r.env.update(TARN_STUB_ENV_LOG=str(env_log), TARN_STUB_CHECK_SECONDS="1")
        started = time.monotonic()
        self.assertEqual(r.hook("service-event", "start", "tarnledgerconnection").returncode, 0)
        self.assertLess(time.monotonic() - started, 5, "service-event hands the work over at once")
        answer = wait_for(lambda: (r.answer() or {}).get("action") == "connection" and r.answer(), what="the answer")
        self.assertRegex(answer["result"], r"^ok \d{13}$")
        out = r.web / "tarnledger_connection.json"
        wait_for(lambda: out.exists() and json.loads(out.read_text())["done"], timeout=30, what="the check")
        self.assertEqual(env_log.read_text(), "check HTTPS_PROXY=http://u:pw@10.0.0.1:3128\n")
        self.assertEqual(self.calls("check"), [["check", "--dir", str(r.state), "--out", str(out)]])

        r.hook("service-event", "start", "tarnledgerdiagnose")
        answer = wait_for(lambda: (r.answer() or {}).get("action") == "diagnose" and r.answer(), what="the diagnostics")
        ok, name = answer["result"].split(" ")
        self.assertEqual(ok, "ok")
        self.assertRegex(name, r"^tarnledger_diagnostics_[0-9a-f]{16}\.cab$")
        text = (r.web / name).read_text()
        self.assertTrue(text.startswith("== add-on\nadd-on: tarnledger 1.0.0 on Asuswrt-Merlin's add-on interface\n"
                                        "router: RT-AX86U, firmware 3.0.0.4.388.4_0\n"), text)
        self.assertIn("tarn_ledger diagnostics", text)
        self.assertEqual(stat.S_IMODE((r.web / name).stat().st_mode), 0o600)
        r.hook("service-event", "start", "tarnledgerdiagnosedone")
        wait_for(lambda: (r.answer() or {}).get("action") == "diagnose_done", what="the removal")
        self.assertFalse((r.web / name).exists())

    def test_a_line_the_web_server_cut_is_not_read_as_a_setting(self):
        """start_apply.htm cuts a line at 3039 characters and runs the next key's line on after it;
        a key that stands twice, or a value that is longer than any the page writes or holds a
        blank, is not read as one of ours: such a setting reads as not set, and the log says so."""
        r = self.router
        r.install(self.package)
        long = 3039 - len("otheraddon_blob ")
        for settings, want in [
            # Our enable swallowed by another add-on's long line: not enabled, nothing runs.
            ({"otheraddon_blob": "x" * long, "tarnledger_enable": "1"}, None),
            # Our label cut, the beacon's line run on after it: neither is read.
            ({"tarnledger_enable": "1", "tarnledger_label": "%41" * 1100, "tarnledger_beacon": "1"},
             ["--label=", "--beacon", "0", "--listen=192.168.50.1:8765"]),
            # A label longer than the page writes, and one with a blank.
            ({"tarnledger_enable": "1", "tarnledger_label": "%41" * 300}, ["--label=", "--beacon", "0", "--listen=192.168.50.1:8765"]),
            ({"tarnledger_enable": "1", "tarnledger_label": "a b"}, ["--label=", "--beacon", "0", "--listen=192.168.50.1:8765"]),
        ]:
            with self.subTest(keys=list(settings)):
                self.assertTrue(firmware.write_settings(r.root, json.dumps(settings)))
                before = len(self.configs())
                r.hook("service-event", "restart", "tarnledger")
                wait_for(lambda: (r.answer() or {}).get("action") == "restart" and r.answer(), what="the answer")
                (r.web / "tarnledger_answer.json").unlink()
                if want is None:
                    self.assertEqual(len(self.configs()), before)
                    self.assertEqual(r.agents(), [])
                else:
                    self.assertEqual(self.configs()[-1][3:7], want)
                    self.assertIn("tarnledger: ignoring tarnledger_label ", r.syslog())
                r.service("stop")
        # The same key twice: neither is taken.
        r.settings_file.write_text("tarnledger_enable 1\ntarnledger_listen 10.0.0.1:8765\ntarnledger_listen 10.0.0.2:8765\n")
        r.service("restart")
        self.assertEqual(self.configs()[-1][6], "--listen=192.168.50.1:8765")

    @unittest.skipUnless(REAL_AGENT, "needs the host build's agent (TARN_LEDGER_BIN)")
    def test_backup_for_the_page_and_restore_over_ssh(self):
        """Backup: the page asks through service-event, the archive waits once in the add-on's
        folder in RAM and goes when the page says it has it. Restore: over SSH, and the label of
        the restored identity becomes the setting, encoded as the page stores it."""
        r = self.router
        package = build_package(self.work / "real", agent=Path(REAL_AGENT))
        other = other_addon(r)
        r.install(package)
        label = '客厅 A & <b> 50%'
        r.settings_file.write_bytes(b"".join(other["settings"]) + b"tarnledger_enable 1\ntarnledger_api http://127.0.0.1:9\n"
                                    + f"tarnledger_label {label.replace('%', '%25').replace(' ', '%20')}\n".encode())
        r.service("start")
        wait_for(lambda: (r.state / "address.txt").exists(), what="the key")
        address = (r.state / "address.txt").read_text().strip()
        r.hook("service-event", "start", "tarnledgerbackup")
        answer = wait_for(lambda: (r.answer() or {}).get("action") == "backup" and r.answer(), what="the backup")
        result, name, taken = answer["result"].split(" ")
        self.assertEqual(result, "ok")
        # A .cab: served as it is, and only after the login.
        self.assertRegex(name, r"^tarnledger_backup_[0-9a-f]{16}\.cab$")
        served = r.web / name
        self.assertEqual(stat.S_IMODE(served.stat().st_mode), 0o600)
        self.assertIn(f"tarnledger_backup_ms {taken}\n".encode(), r.settings_lines())
        archive = self.work / "backup.tar.gz"
        shutil.copy(served, archive)
        r.hook("service-event", "start", "tarnledgerbackupdone")
        wait_for(lambda: r.answer()["action"] == "backup_done", what="the removal")
        self.assertFalse(served.exists())

        # On another router with an identity of its own: asks first, then replaces it.
        other_router = Merlin(make_workdir("router-", self.work), self.applets)
        self.addCleanup(other_router.stop_everything)
        mine = other_addon(other_router)
        other_router.install(package)
        other_router.settings_file.write_bytes(b"".join(mine["settings"]) + b"tarnledger_enable 1\n"
                                               b"tarnledger_api http://127.0.0.1:9\n")
        other_router.service("start")
        wait_for(lambda: (other_router.state / "address.txt").exists(), what="its key")
        out = other_router.service("restore", str(archive), check=False)
        self.assertEqual(out.returncode, 1)
        self.assertIn("add --replace to replace it", out.stderr)
        out = other_router.service("restore", str(archive), "--replace")
        self.assertIn(f"restored the identity {address}", out.stdout)
        self.assertEqual((other_router.state / "address.txt").read_text().strip(), address)
        lines = other_router.settings_lines()
        self.assertEqual([l for l in lines if l.startswith(b"otheraddon_")], mine["settings"])
        stored = [l for l in lines if l.startswith(b"tarnledger_label ")]
        self.assertEqual(stored, ["tarnledger_label 客厅%20A%20%26%20%3Cb%3E%2050%25\n".encode()])
        self.assertIn(f"tarnledger_restored_ms {taken}\n".encode(), lines)
        wait_for(other_router.agents, what="the agent again")


    def test_the_scripts_ask_the_agent_rather_than_read_its_files(self):
        """What the scripts know of the state directory comes from the agent's info: no line of
        the adapter, the service it shares, the installer or the uninstaller names a file of the
        agent's (one in the state directory, or its pid file in /tmp)."""
        for script, _, _ in SCRIPTS:
            with self.subTest(script.name):
                self.assertEqual(agent_file_mentions(script), [])

    @unittest.skipUnless(REAL_AGENT, "needs the host build's agent (TARN_LEDGER_BIN)")
    def test_the_boot_hook_completes_a_cut_restore_with_the_agent_switched_off(self):
        """The agent switched off and a restore cut off by a power loss right after key.json was
        put in place: at boot the services-start hook has the agent open its state directory, so
        key.json and key.pass unlock together again; SSH status and the uninstaller name the
        restored identity."""
        r = self.router
        r.install(build_package(self.work / "real-cut", agent=Path(REAL_AGENT)))
        r.settings_file.write_text("tarnledger_enable 0\n")

        def agent(*args):
            return subprocess.run([REAL_AGENT, *args], capture_output=True, text=True, check=True,
                                  timeout=120).stdout.strip()

        old = agent("init", "--dir", str(r.state))
        other = self.work / "cut-other"
        new = agent("init", "--dir", str(other))
        archive = self.work / "cut-other.tar.gz"
        agent("backup", "--dir", str(other), str(archive))
        keys = {n: (other / n).read_bytes() for n in ("key.json", "key.pass")}
        cut_restore_after_key_json(REAL_AGENT, r.state, archive, keys["key.json"])

        r.reboot()
        r.hook("services-start")
        self.assertEqual({n: (r.state / n).read_bytes() for n in keys}, keys)
        self.assertFalse((r.state / ".restore").exists())
        self.assertEqual(r.agents(), [])
        status = r.service("status").stdout
        self.assertIn("service: disabled\n", status)
        self.assertIn(f"address: {new}\n", status)
        self.assertEqual(agent("address", "--dir", str(r.state)), new, "the key unlocks")
        self.assertNotEqual(new, old)
        self.assertIn(f"kept the agent key of {new} in /jffs/tarn_ledger", r.uninstall().stdout)

if __name__ == "__main__":
    unittest.main(verbosity=2)
