#!/usr/bin/env python3
"""The plain Merlin package against a model of Merlin's add-on interface (platform/: helper.sh,
firmware.py's rc hooks and web server, the stand-ins for nvram, mount and umount), everything the
add-on runs under BusyBox ash with only the router's applets on PATH. Each check of the model
quotes the line of the interface's contract it holds.

The package is built here by package.sh around the host build's agent (TARN_LEDGER_BIN), or the
stand-in agent when there is none; TARN_PACKAGE=path/to/tarnledger-merlin.tar.gz checks a package
built elsewhere, such as the router build's (its ARM agent then runs under qemu-arm-static or what
TARN_AGENT_WRAPPER names). With a real agent and the development ledger (TARN_DEVLEDGER_BIN) the
agent also registers and sends heartbeats."""
import json
import os
import shutil
import sys
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # the repository: the tests' one import root
from merlin.tests.harness import (Merlin, build_package, firmware, mount_other_page, other_addon,  # noqa: E402
                                  other_state, unpack)
from tests.addon.base import (STUB_AGENT, DevLedger, agent_wrapper, alive, busybox_applets, make_workdir,  # noqa: E402
                              wait_for)

REAL_AGENT = os.environ.get("TARN_LEDGER_BIN")
DEVLEDGER = os.environ.get("TARN_DEVLEDGER_BIN")
GIVEN_PACKAGE = os.environ.get("TARN_PACKAGE")


class MerlinContractTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = make_workdir("tarn-merlin-contract-")
        cls.applets = busybox_applets(cls.work / "busybox")
        if GIVEN_PACKAGE:
            cls.package = Path(GIVEN_PACKAGE).resolve()
        else:
            agent = Path(REAL_AGENT) if REAL_AGENT and os.access(REAL_AGENT, os.X_OK) else STUB_AGENT
            cls.package = build_package(cls.work / "dist", agent=agent)
        cls.unpacked = unpack(cls.package, cls.work / "unpacked")
        cls.wrapper = agent_wrapper(cls.unpacked / "tarn-ledger")
        cls.real_agent = (cls.unpacked / "tarn-ledger").read_bytes()[:4] == b"\x7fELF"
        cls.ledger = DevLedger(DEVLEDGER, cls.work) if cls.real_agent and DEVLEDGER else None

    @classmethod
    def tearDownClass(cls):
        if cls.ledger:
            cls.ledger.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.router = Merlin(make_workdir("router-", self.work), self.applets,
                             wrapper=self.wrapper)
        self.addCleanup(self.router.stop_everything)

    def save_like_the_page(self, page, **ours):
        """What the page does on Apply: the settings the web server gave it, its keys changed, posted
        whole to start_apply.htm with action_script=restart_tarnledger; then the answer."""
        r = self.router
        settings = r.page_settings(page)
        for key, value in ours.items():
            if value is None:
                settings.pop(f"tarnledger_{key}", None)
            else:
                settings[f"tarnledger_{key}"] = value
        seen = (r.answer() or {}).get("n")
        self.assertEqual(r.apply(page, action_mode="apply", action_script="restart_tarnledger", action_wait="2",
                                 current_page=page, next_page=page, amng_custom=json.dumps(settings)), 200)
        return wait_for(lambda: (r.answer() or {}).get("n") != seen and r.answer(), timeout=120, what="the answer")

    def apply_like_the_page(self, page, action_script, action):
        """An action as the page asks for it: start_apply.htm with the action_script; the answer."""
        r = self.router
        seen = (r.answer() or {}).get("n")
        self.assertEqual(r.apply(page, action_mode="apply", action_script=action_script, action_wait="2",
                                 current_page=page, next_page=page), 200)
        return wait_for(lambda: (a := r.answer()) and a.get("n") != seen and a.get("action") == action and a,
                        timeout=120, what=f"the answer to {action}")

    def test_install_boot_save_upgrade_and_uninstall(self):
        r = self.router
        r.start_httpd()
        other = other_addon(r)
        menu_before = r.served_menu()
        # Eighteen more pages of other add-ons: ours gets the twentieth, the last one there is.
        for n in range(2, 20):
            (r.root / f"www/user/user{n}.asp").write_text(f"<html>add-on {n}</html>\n")

        out = r.install(self.package)
        self.assertIn("installed TARN ledger agent", out.stdout)
        page = r.our_page()
        self.assertEqual(page, "user20.asp")
        # "insert a {url: "userN.asp", tabName: "..."} entry with sed into a section ... then umount
        # ... && mount -o bind ... so that the web server sees the change"
        self.assertIn('{url: "user20.asp", tabName: "TARN Ledger"},', r.served_menu())
        status, body = r.get("/user20.asp")
        self.assertEqual(status, 200)
        self.assertIn(b'id="tarnledger_page"', body)
        for name in ("tarnledger.js", "tarnledger_merlin.js", "tarnledger.css"):
            self.assertEqual(r.get(f"/user/tarnledger/{name}"), (200, (r.addon / name).read_bytes()))
        # "var custom_settings = <% get_custom_settings(); %>;": the other add-on's settings.
        self.assertEqual(r.page_settings(page), {"otheraddon_enable": "1", "otheraddon_server": "10.0.0.5:53",
                                                 "otheraddon_version": "2.1"})

        # The admin enables the agent on the page: saved through start_apply.htm, started through
        # service-event. The label has blanks and quotes; the page stores it percent-encoded. It
        # holds a template tag too, which must never reach the web server's engine.
        label = '客厅 "router" <% get_custom_settings(); %>'
        ours = {"enable": "1", "label": quote(label, safe="")}
        if self.ledger:
            ours["api"] = self.ledger.url
        answer = self.save_like_the_page(page, **ours)
        self.assertEqual((answer["action"], answer["result"]), ("restart", "ok"))
        first = wait_for(r.agents, what="the agent")[0]
        self.assertEqual(other_state(r)["settings"], other["settings"], "another add-on's settings, unchanged")
        self.assertEqual(r.page_settings(page)["tarnledger_label"], quote(label, safe=""))
        if self.real_agent:
            config = json.loads((r.state / "config.json").read_text())
            self.assertEqual(config["label"], label.replace('"', ""))
        if self.ledger:
            wait_for(lambda: r.get("/user/tarnledger/tarnledger_status.json")[0] == 200, timeout=60,
                     what="the agent's status copy for the page")
            address = (r.state / "address.txt").read_text().strip()
            wait_for(lambda: ("/heartbeat", 2, 200) in self.ledger.posts(address), timeout=60,
                     what="an accepted heartbeat")

        # What the page reads, as the web server serves it: the log raw behind the login (a .txt is
        # never served); no template tag runs in any file of ours but the page itself.
        wait_for(lambda: b"agent started" in r.get("/user/tarnledger/tarnledger_log.cab")[1], what="the log")
        self.assertEqual(r.get("/user/tarnledger/tarnledger_log.cab", login=False), (200, firmware.LOGIN_REDIRECT))
        self.assertEqual(r.get("/user/tarnledger/tarnledger_log.txt")[0], 404)
        for name in ("tarnledger_service.json", "tarnledger_check.json", "tarnledger_answer.json"):
            self.assertEqual(r.get(f"/user/tarnledger/{name}")[0], 200, name)
        ran = (r.model / "ej.log").read_text().splitlines()
        self.assertEqual({line.split(" ", 1)[0] for line in ran if "tarnledger" in line or line.startswith("user")},
                         {f"user/{page}"})
        if self.real_agent:
            # The backup: a .cab, raw behind the login; gone once the page says it has it.
            answer = self.apply_like_the_page(page, "start_tarnledgerbackup", "backup")
            result, name, taken = answer["result"].split(" ")
            self.assertEqual(result, "ok")
            self.assertEqual(r.get(f"/user/tarnledger/{name}", login=False), (200, firmware.LOGIN_REDIRECT))
            code, archive = r.get(f"/user/tarnledger/{name}")
            self.assertEqual((code, archive[:2]), (200, b"\x1f\x8b"))
            self.assertEqual(self.apply_like_the_page(page, "start_tarnledgerbackupdone", "backup_done")["result"], "ok")
            self.assertEqual(r.get(f"/user/tarnledger/{name}")[0], 404)
            self.assertFalse(list(r.web.glob("tarnledger_backup_*")))

        # A reboot: RAM is empty, rc runs services-start once and wan-event for each WAN state, in
        # the background, overlapping each other. "starting the agent must be idempotent".
        r.reboot()
        mount_other_page(r)
        for n in range(2, 20):
            (r.root / f"www/user/user{n}.asp").write_text(f"<html>add-on {n}</html>\n")
        boot = [r.hook("services-start", background=True)]
        boot += [r.hook("wan-event", "0", state, background=True) for state in ("init", "connecting", "connected")]
        boot += [r.hook("wan-event", "0", "connected", background=True)]
        for p in boot:
            p.wait(timeout=120)
        agent = wait_for(r.agents, what="the agent after boot")
        time.sleep(2)
        self.assertEqual(r.agents(), agent, "one agent")
        self.assertNotEqual(agent, [first])
        self.assertEqual(r.our_page(), "user20.asp")
        self.assertEqual(r.served_menu().count('tabName: "TARN Ledger"'), 1)
        identity = {name: (r.state / name).read_bytes() for name in ("key.json", "address.txt")}

        # An upgrade through the same installer: the identity byte for byte, one of everything.
        r.install(self.package)
        self.assertEqual({name: (r.state / name).read_bytes() for name in identity}, identity)
        self.assertFalse(alive(agent[0]), "the old agent was stopped")
        wait_for(lambda: len(r.agents()) == 1, what="the agent again")
        self.assertEqual(r.our_page(), "user20.asp")
        self.assertEqual(r.served_menu().count('tabName: "TARN Ledger"'), 1)
        for name in ("services-start", "wan-event", "service-event"):
            self.assertEqual(sum(line.endswith(b" # tarnledger") for line in (r.scripts / name).read_bytes().splitlines()),
                             1, name)

        # Switched off on the page, then uninstalled: only the state directory stays.
        answer = self.save_like_the_page(page, enable="0")
        self.assertEqual(answer["result"], "ok")
        wait_for(lambda: r.agents() == [], what="the agent to stop")
        r.uninstall()
        self.assertEqual(other_state(r), other)
        self.assertFalse((r.scripts / "service-event").exists())
        self.assertEqual(r.settings_lines(), other["settings"])
        self.assertEqual(r.served_menu(), menu_before)
        self.assertEqual(r.get("/user20.asp")[0], 404)
        self.assertFalse(r.addon.exists())
        self.assertEqual([p.name for p in (r.root / "tmp/var/wwwext").iterdir()],
                         [p.name for p in (r.root / "tmp/var/wwwext").iterdir() if p.name.startswith("user")])
        self.assertEqual({name: (r.state / name).read_bytes() for name in identity}, identity)
        self.assertEqual(r.agents(), [])

    def test_the_model_holds_the_contract(self):
        """The model's own behaviour, so that a package passing through it means something."""
        r = self.router
        r.start_httpd()
        other_addon(r)
        page = "user2.asp"
        (r.root / "www/user" / page).write_text(
            "<script>var custom_settings = <% get_custom_settings(); %>;\nvar tarnLedgerRouter = {};</script>")

        # "if it does not parse, nothing is written"
        before = r.settings_file.read_bytes()
        r.apply(page, action_mode="apply", amng_custom='{"otheraddon_enable": "1",')
        self.assertEqual(r.settings_file.read_bytes(), before)
        # "replaces the whole custom_settings.txt, one key value line per member"
        r.apply(page, action_mode="apply", amng_custom=json.dumps({"a_x": "1", "a_y": "two"}))
        self.assertEqual(r.settings_file.read_bytes(), b"a_x 1\na_y two\n")
        # "each line cut at 3039 bytes (a longer one loses its newline and swallows the next key)"
        r.apply(page, action_mode="apply", amng_custom=json.dumps({"a_long": "v" * 3100, "a_next": "1"}))
        self.assertEqual(len(r.settings_file.read_bytes().split(b"\n")[0]), 3039 + len("a_next 1"))
        self.assertEqual(r.ash_line(f'. "{r.root}/usr/sbin/helper.sh"; am_settings_get a_next').stdout, "")
        # "it keeps a value only up to its first blank, and skips keys of 30 or more characters, keys
        # with an empty value and tab-separated lines"
        r.settings_file.write_bytes(b"a_blank two words\n" + b"k" * 29 + b" kept\n" + b"k" * 30 + b" skipped\n"
                                    b"a_empty \na_none\na_tab\tvalue\na_last 1\n")
        self.assertEqual(r.page_settings(page), {"a_blank": "two", "k" * 29: "kept", "a_last": "1"})
        # "written into the page by json-c, which escapes ", \, control bytes and / (so </script>
        # arrives as <\/script>) but not <, >, & or UTF-8"; "value at most 2999"
        r.settings_file.write_bytes(b'a_html </script><%&"\\\x01\n' + "a_zh 客厅\n".encode() + b"a_long " + b"v" * 3010 + b"\n")
        served = r.get("/" + page)[1]
        self.assertIn(b'"a_html": "<\\/script><%&\\"\\\\\\u0001"', served)
        self.assertIn('"a_zh": "客厅"'.encode(), served)
        self.assertEqual(r.page_settings(page)["a_long"], "v" * 2999)
        r.settings_file.unlink()
        self.assertEqual(r.get("/" + page)[1].split(b"\n")[0], b"<script>var custom_settings =  new Object();")
        # "amng_custom is an nvram-checked variable of at most 8192 characters: a longer JSON writes
        # nothing at all, silently"
        fits = json.dumps({"a_x": "v" * (8192 - len('{"a_x": ""}'))})
        self.assertEqual(len(fits), 8192)
        r.apply(page, action_mode="apply", amng_custom=fits)
        written = (b"a_x " + b"v" * 8181 + b"\n")[:3039]
        self.assertEqual(r.settings_file.read_bytes(), written)
        r.apply(page, action_mode="apply", amng_custom=json.dumps({"a_y": "v" * 8182}))
        self.assertEqual(r.settings_file.read_bytes(), written, "nothing written")
        r.settings_file.unlink()

        # helper.sh: "am_settings_get KEY prints the value (creates the file if missing);
        # am_settings_set KEY VALUE... deletes the key's line and appends KEY VALUE..."
        helper = f'. "{r.root}/usr/sbin/helper.sh"; '
        self.assertEqual(r.ash_line(helper + "am_settings_get a_x").stdout, "")
        self.assertTrue(r.settings_file.exists())
        r.ash_line(helper + "am_settings_set a_x 1; am_settings_set a_y two words; am_settings_set a_x 3")
        self.assertEqual(r.settings_file.read_bytes(), b"a_y two words\na_x 3\n")
        self.assertEqual(r.ash_line(helper + "am_settings_get a_y").stdout, "two words\n")
        # "am_get_webui_page FILE sets am_webui_page to the first free userN.asp, or to the one whose
        # content already equals FILE (md5), or to none"
        mine = r.root / "tmp/mine.asp"
        mine.write_text("<html>mine</html>\n")
        ask = helper + f'am_get_webui_page "{mine}"; echo "$am_webui_page"'
        self.assertEqual(r.ash_line(ask).stdout, "user3.asp\n")
        shutil.copy(mine, r.root / "www/user/user7.asp")
        self.assertEqual(r.ash_line(ask).stdout, "user7.asp\n")
        (r.root / "www/user/user7.asp").unlink()
        for n in range(3, 21):
            (r.root / f"www/user/user{n}.asp").write_text(f"{n}\n")
        self.assertEqual(r.ash_line(ask).stdout, "none\n")

        # "sed and binding mounts": the web server keeps showing the bound file until it is mounted
        # again.
        r.ash_line(f"sed -i 's/Other Settings/Changed/' \"{r.root}/tmp/menuTree.js\"")
        self.assertNotIn("Changed", r.served_menu())
        r.ash_line(f'umount "{r.root / firmware.MENU}" && mount -o bind "{r.root}/tmp/menuTree.js" "{r.root / firmware.MENU}"')
        self.assertIn("Changed", r.served_menu())

        # "What the web server serves": the firmware's table of types, nothing else.
        web = r.root / "tmp/var/wwwext/probe"
        web.mkdir()
        for name in ("p.json", "p.js", "p.cab", "p.dict", "p.css", "p.gz", "p.txt", "p.log", "p.map", "noext"):
            (web / name).write_bytes(b'x <% nvram_get("lan_ipaddr"); %> y')
        (r.root / "tmp/var/wwwext/probe/p.cab?v=2").write_bytes(b"named with a query")
        ej = lambda: (r.model / "ej.log").read_text() if (r.model / "ej.log").exists() else ""
        for path, login, want in [
            # "Through the template engine (<% … %> inside is executed by the server), login
            # required: .asp, .htm/.html, .js/.mjs, .json, .xml"; "the template types drop ?… before
            # finding the file"
            ("/user/probe/p.json", True, b"x 192.168.50.1 y"),
            ("/user/probe/p.js?_=123", True, b"x 192.168.50.1 y"),
            ("/user/probe/p.json", False, firmware.LOGIN_REDIRECT),
            # "Raw bytes, login required: .cab and .dict"; "the raw types keep it in the file name"
            ("/user/probe/p.cab", True, b'x <% nvram_get("lan_ipaddr"); %> y'),
            ("/user/probe/p.dict", True, b'x <% nvram_get("lan_ipaddr"); %> y'),
            ("/user/probe/p.cab", False, firmware.LOGIN_REDIRECT),
            ("/user/probe/p.cab?v=2", True, b"named with a query"),
            ("/user/probe/p.cab?v=3", True, None),
            # "Raw bytes, no login (anyone who reaches the web UI): .css, .png, ..., .gz"
            ("/user/probe/p.css", False, b'x <% nvram_get("lan_ipaddr"); %> y'),
            ("/user/probe/p.gz", False, b'x <% nvram_get("lan_ipaddr"); %> y'),
            ("/user/probe/p.css?v=2", False, None),
            # "Not served at all: .txt ..., .log, .map, files without an extension"
            ("/user/probe/p.txt", True, None), ("/user/probe/p.log", True, None), ("/user/probe/p.map", True, None),
            ("/user/probe/noext", True, None),
            # "A path longer than 50 characters that matches nothing gets a redirect page"
            ("/user/probe/" + "n" * 40 + ".txt", True, firmware.REDIRECT_PAGE),
        ]:
            with self.subTest(path=path, login=login):
                code, body = r.get(path, login=login)
                self.assertEqual((code, body), (404, b"not found") if want is None else (200, want))
        self.assertEqual([line.split(" ", 1)[0] for line in ej().splitlines() if "probe" in line],
                         ["user/probe/p.json", "user/probe/p.js"])
        (web / "p.json").write_bytes(b"<% dump_everything(); %>")
        self.assertEqual(r.get("/user/probe/p.json")[0], 500)

        # "A hook runs only when jffs2_scripts is 1 and the file is executable", with its arguments.
        hook = r.scripts / "wan-event"
        hook.write_text(f'#!/bin/sh\necho "$@" >> "{r.root}/tmp/ran"\n')
        hook.chmod(0o644)
        r.hook("wan-event", "0", "connected")
        hook.chmod(0o755)
        r.nvram(jffs2_scripts="0")
        r.hook("wan-event", "0", "connected")
        self.assertFalse((r.root / "tmp/ran").exists())
        r.nvram(jffs2_scripts="1")
        r.hook("wan-event", "1", "connected")
        self.assertEqual((r.root / "tmp/ran").read_text(), "1 connected\n")
        # start_apply.htm hands action_script to rc: service-event ACTION TARGET; and it refuses a
        # request that does not come from the router's own pages.
        (r.scripts / "service-event").write_text(f'#!/bin/sh\necho "$@" >> "{r.root}/tmp/events"\n')
        (r.scripts / "service-event").chmod(0o755)
        r.apply(page, action_mode="apply", action_script="restart_tarnledgeronce")
        wait_for(lambda: (r.root / "tmp/events").exists(), what="service-event")
        self.assertEqual((r.root / "tmp/events").read_text(), "restart tarnledgeronce\n")
        req = urllib.request.Request(r.url + "/start_apply.htm", data=b"action_mode=apply&amng_custom=%7B%7D",
                                     headers={"Content-Type": "application/x-www-form-urlencoded",
                                              "Referer": "http://elsewhere.example/"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            r.opener.open(req, timeout=10)
        self.assertEqual(refused.exception.code, 403)


if __name__ == "__main__":
    unittest.main(verbosity=2)
