#!/usr/bin/env python3
"""The add-on against a model of the SoftCenter platform (tests/platform/: the offline installer,
the app list, the WAN-start boot hook and the app list's uninstall under BusyBox ash with only the
router's applets on PATH, and the router's web server with /_api/, /_upload and /_temp/), each
written from the platform's contract. Every check quotes the contract line it holds.

The package goes through it end to end. By default it is built here by package.sh (what `make
package` runs) around the host build's agent (TARN_LEDGER_BIN), or the stand-in agent when there
is none. TARN_PACKAGE=path/to/tarnledger.tar.gz checks a package built elsewhere instead, such
as the router build's; an ARM agent in it then runs under qemu-arm-static (or what
TARN_AGENT_WRAPPER names)."""
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # the repository: the tests' one import root
from softcenter.tests.harness import HERE, MODULE, Router, build_package, unpack  # noqa: E402
from softcenter.tests.platform.web_server import WebServer  # noqa: E402
from tests.addon.base import (BUSYBOX, STUB_AGENT, DevLedger, agent_wrapper, alive, busybox_applets,  # noqa: E402
                              make_workdir, wait_for)

PLATFORM = HERE / "platform"
REAL_AGENT = os.environ.get("TARN_LEDGER_BIN")
DEVLEDGER = os.environ.get("TARN_DEVLEDGER_BIN")
GIVEN_PACKAGE = os.environ.get("TARN_PACKAGE")
SOFTCENTER_OWN = {"base.sh", "start-stop-daemon"}
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def api(server, method, params, fields=None, request_id=4711):
    """The page's POST /_api/ as it is: the HTTP status and the body as the server sent it."""
    body = json.dumps({"id": request_id, "method": method, "params": params, "fields": fields or {}}).encode()
    req = urllib.request.Request(server.url + "/_api/", data=body, headers={"Content-Type": "application/json"})
    try:
        with OPENER.open(req, timeout=300) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def call(server, action, fields=None, request_id=4711):
    """What the page's POST /_api/ with one action word gets back: the script's http_response text,
    or the request's id when the script answered later than the server waited."""
    code, body = api(server, f"{MODULE}_config.sh", [action], fields, request_id)
    assert code == 200, (code, body)
    return json.loads(body)["result"]


def ask(server, action, fields=None, request_id=None):
    """What the page gets for a request, as its platform adapter asks: the script's words when it
    answered in time with them, else its outcome in /_temp/tarnledger_answer_ACTION.json."""
    request_id = request_id or int.from_bytes(os.urandom(3), "big") + 1
    result = call(server, action, fields, request_id)
    if str(result) != str(request_id):
        return result

    def outcome():
        code, body = get(server, f"/_temp/{MODULE}_answer_{action}.json")
        data = json.loads(body) if code == 200 else {}
        return data.get("n") == request_id and data.get("action") == action and data["result"]
    return wait_for(outcome, timeout=240, what=f"the outcome of {action}")


def get(server, path):
    try:
        with OPENER.open(server.url + path, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


def upload(server, filename, data, part="file"):
    """The page's POST /_upload: a multipart form of one part, its file named filename."""
    boundary = "----tarn" + os.urandom(8).hex()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{part}\"; filename=\"{filename}\"\r\n"
            "Content-Type: application/gzip\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    req = urllib.request.Request(server.url + "/_upload", data=body,
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    try:
        with OPENER.open(req, timeout=60) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


# A script that shows what the web server hands it: its arguments (one a line) and the dbus key
# probe_key, and how it answers by its first param.
PROBE = """#!/bin/sh
. "$KSROOT/scripts/base.sh"
printf '%s\\n' "$@" > "$TARN_TMP/probe.args"
case $2 in
    slow) sleep 2; http_response late; sleep 30 & ;;
    quote) http_response 'say "hi"' ;;
    left) sleep 60 & http_response "$!" ;;
    *) http_response "$(dbus get probe_key)" ;;
esac
"""


class PlatformContractTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = make_workdir("tarn-contract-")
        cls.applets = busybox_applets(cls.work / "busybox")
        if GIVEN_PACKAGE:
            cls.package = Path(GIVEN_PACKAGE).resolve()
        else:
            agent = Path(REAL_AGENT) if REAL_AGENT and os.access(REAL_AGENT, os.X_OK) else STUB_AGENT
            cls.package = build_package(cls.work / "dist", agent=agent)
        cls.unpacked = unpack(cls.package, cls.work / "unpacked")
        cls.wrapper = agent_wrapper(cls.unpacked / "bin/tarn-ledger")
        cls.real_agent = (cls.unpacked / "bin/tarn-ledger").read_bytes()[:4] == b"\x7fELF"
        cls.ledger = DevLedger(DEVLEDGER, cls.work) if cls.real_agent and DEVLEDGER else None

    @classmethod
    def tearDownClass(cls):
        if cls.ledger:
            cls.ledger.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="router-", dir=self.work))
        self.router = Router(self.dir, self.applets, wrapper=self.wrapper)
        self.addCleanup(self.router.stop_everything)

    def web(self):
        server = WebServer(self.router, BUSYBOX)
        self.addCleanup(server.stop)
        return server

    def platform(self, script, *args, env=None, check=True):
        return self.router.ash(PLATFORM / script, *args, env=env, check=check, timeout=300)

    def offline_install(self, file_name=f"{MODULE}.tar.gz", package=None, env=None):
        upload = self.router.tmp / file_name
        shutil.copy(package or self.package, upload)
        self.platform("offline_install.sh", str(upload), env=env)
        return (self.router.upload / "soft_log.txt").read_text()

    def app_list(self):
        apps = {}
        for line in self.platform("app_list.sh").stdout.splitlines():
            name, *fields = line.split("\t")
            apps[name] = fields
        return apps

    def test_package_layout(self):
        module = self.unpacked.name
        # "M is one word: lower-case letters and digits, no _, no -."
        self.assertRegex(module, r"^[a-z0-9]+$")
        # "The package file is M.tar.gz (no blank and none of % @ # ￥ $ & * ! in the file name)."
        self.assertEqual(self.package.name, f"{module}.tar.gz")
        self.assertIsNone(re.search(r"[ %@#￥$&*!]", self.package.name))
        # "One folder M/ holding ..."
        with tarfile.open(self.package) as tar:
            tops = {m.name.split("/")[0] for m in tar.getmembers()}
        self.assertEqual(tops, {module})
        # "| install.sh | yes (checked) |", "| .valid | yes (checked) | a text file containing hnd",
        # "| webs/Module_M.asp | yes (checked) |", "| scripts/ | yes (checked) |"
        self.assertTrue((self.unpacked / "install.sh").is_file())
        self.assertIn("hnd", (self.unpacked / ".valid").read_text())
        self.assertTrue((self.unpacked / f"webs/Module_{module}.asp").is_file())
        self.assertTrue((self.unpacked / "scripts").is_dir())
        # "| uninstall.sh | convention |", "| res/icon-M.png | convention |", "| bin/, init.d/, version | convention |"
        for path in ("uninstall.sh", f"res/icon-{module}.png", "bin", "init.d", "version"):
            self.assertTrue((self.unpacked / path).exists(), path)
        # "Must not contain the words detect_package or ks_tar_install."
        text = (self.unpacked / "install.sh").read_text()
        self.assertNotIn("detect_package", text)
        self.assertNotIn("ks_tar_install", text)
        # "the <body id="app" skin="<% nvram_get("sc_skin"); %>" onload="init();"> form"
        page = (self.unpacked / f"webs/Module_{module}.asp").read_text()
        self.assertIn('<body id="app" skin="<% nvram_get("sc_skin"); %>" onload="init();">', page)
        # "Pages call show_menu(menu_hook)"
        self.assertIn("show_menu(menu_hook)", (self.unpacked / f"res/{module}_softcenter.js").read_text())

    def test_install_list_boot_upgrade_and_uninstall(self):
        r = self.router
        page = (self.unpacked / f"webs/Module_{MODULE}.asp").read_bytes()
        # Another add-on's installer lying in /tmp: "if /tmp/<guess>/install.sh is not there it
        # falls back to the only install.sh under /tmp, and refuses when there are two."
        (r.tmp / "otheraddon").mkdir()
        (r.tmp / "otheraddon/install.sh").write_text("#!/bin/sh\nexit 0\n")
        r.set(other_enable="1", softcenter_module_other_install="1", softcenter_module_other_version="2.0")

        log = self.offline_install(env={"MODEL_SKIN": "rog"})
        self.assertIn(f"offline install of {MODULE} succeeded", log)
        self.assertNotIn("refused", log)
        # "install.sh copies uninstall.sh to /koolshare/scripts/uninstall_M.sh"
        self.assertTrue((r.ks / f"scripts/uninstall_{MODULE}.sh").is_file())
        self.assertTrue((r.ks / f"webs/Module_{MODULE}.asp").is_file())
        # "unless the page has one line containing body, app, onload and skin ... which declares
        # that the page follows sc_skin itself": installed byte for byte, not recoloured.
        self.assertEqual((r.ks / f"webs/Module_{MODULE}.asp").read_bytes(), page)
        # "The offline installer itself always exits 0: the user sees success only as its log line"
        self.assertRegex(log, r"安装完成 \(installed\)")

        # "an app whose properties lack install is dropped": ours is shown, with its version and
        # the uninstall button.
        apps = self.app_list()
        self.assertIn(MODULE, apps)
        self.assertEqual(apps[MODULE][0], "version=1.0.0")
        self.assertEqual(apps[MODULE][2], "uninstall-button")
        self.assertEqual(apps["other"][0], "version=2.0")
        # "no ", ` or $ in them: the store installer evals the unescaped output of dbus export"
        keys = r.dbus()
        exported = dict(line.split("=", 1) for line in self.platform("store_export.sh", MODULE).stdout.splitlines())
        self.assertEqual(exported, {p: keys[f"softcenter_module_{MODULE}_{p}"]
                                    for p in ("install", "version", "name", "title", "description")})

        # "On every WAN (re)connect the platform runs each executable /koolshare/init.d/S<NN>*.sh
        # start in number order, so start must be safe to repeat." Twice in a row, then twice at once.
        r.set(**{f"{MODULE}_enable": "1"})
        if self.ledger:
            r.set(**{f"{MODULE}_api": self.ledger.url})
        self.platform("wan_start.sh")
        first = wait_for(r.agent_pid, what="agent start")
        self.platform("wan_start.sh")
        time.sleep(1)
        self.assertEqual(r.agents(), [first])
        both = [subprocess.Popen([BUSYBOX, "ash", str(PLATFORM / "wan_start.sh")], env=r.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]
        for p in both:
            p.wait(timeout=120)
        time.sleep(1)
        self.assertEqual(r.agents(), [first], "still one agent")
        if self.wrapper:
            cmdline = Path(f"/proc/{first}/cmdline").read_bytes().split(b"\0")
            self.assertEqual(cmdline[:2], [self.wrapper.encode(), str(r.ks / "bin/tarn-ledger").encode()])
        self.assertTrue(alive(r.supervisor_pid()))
        if self.ledger:
            wait_for(lambda: "heartbeat http=200" in r.log(), timeout=60, what="an accepted heartbeat")
        identity = {name: (r.state / name).read_bytes() for name in ("key.json", "address.txt")}

        # An upgrade through the same installer keeps the identity byte for byte.
        log = self.offline_install()
        self.assertEqual(log.count(f"offline install of {MODULE} succeeded"), 2)
        self.assertEqual({name: (r.state / name).read_bytes() for name in identity}, identity)
        self.assertFalse(alive(first), "the old agent was stopped")
        wait_for(lambda: len(r.agents()) == 1, what="the new agent")
        # The installer removes the folder it unpacked into after install.sh has started the new
        # agent: the supervisor's own files are elsewhere, so the next start or stop finds it.
        wait_for(r.supervisor_pid, what="the new supervisor's process id")
        self.platform("wan_start.sh")
        self.assertEqual(len(r.agents()), 1)
        self.assertEqual(self.app_list()[MODULE][0], "version=1.0.0")

        # "From the app list: refused while M_enable=1"
        out = self.platform("app_uninstall.sh", MODULE, check=False)
        self.assertEqual(out.returncode, 1)
        self.assertTrue((r.ks / f"scripts/{MODULE}_config.sh").exists())
        self.assertEqual(len(r.agents()), 1)
        # The admin switches the agent off on the page (Save), then uninstalls.
        r.set(**{f"{MODULE}_enable": "0"})
        self.assertEqual(r.ask("restart"), "ok")
        self.assertEqual(r.agents(), [])
        # "the platform runs /koolshare/scripts/uninstall_M.sh with no arguments ... Then it
        # removes the softcenter_module_M_* keys and every key that dbus list M returns"
        out = self.platform("app_uninstall.sh", MODULE)
        self.assertIn(f"uninstalled {MODULE}", out.stdout)
        left = sorted(str(p.relative_to(r.ks)) for p in r.ks.rglob("*") if p.is_file())
        self.assertEqual(left, ["bin/start-stop-daemon", "scripts/base.sh"])
        self.assertEqual({k for k in r.dbus() if MODULE in k}, set())
        self.assertEqual(r.dbus()["other_enable"], "1")
        self.assertNotIn(MODULE, self.app_list())
        # Everything but the state directory: the identity survives the uninstall.
        self.assertEqual({name: (r.state / name).read_bytes() for name in identity}, identity)
        self.assertEqual(r.agents(), [])
        self.assertIsNone(r.supervisor_pid())

    def test_the_pages_requests_through_the_routers_web_server(self):
        """Save, status, the settings check, backup and restore as the page makes them, through the
        model of the router's web server: one fixed word in params, everything typed in fields,
        answers that fit the server's second and its unescaped JSON, outcomes fetched from
        "/_temp/"; the restore goes up through "/_upload" under the name the script hands out."""
        if not self.real_agent:
            self.skipTest("backup and restore need the agent itself")
        r = self.router
        self.assertIn(f"offline install of {MODULE} succeeded", self.offline_install())
        server = self.web()
        if self.ledger:
            r.set(**{f"{MODULE}_api": self.ledger.url})
        typed = {f"{MODULE}_try_label": "客厅 \"路由器\"; $(reboot) 100%", f"{MODULE}_try_beacon": "1",
                 f"{MODULE}_try_listen": "192.168.50.1:8765"}
        verdict = json.loads(ask(server, "check", typed))
        self.assertEqual((verdict["listen"], verdict["listenError"], verdict["labelChanged"]),
                         ("192.168.50.1:8765", "", True))
        self.assertEqual({k for k in r.dbus() if k.startswith(f"{MODULE}_try_")}, set(), "forgotten once judged")
        refused = json.loads(ask(server, "check", {**typed, f"{MODULE}_try_listen": "192.168.50.1:8080"}))
        self.assertNotEqual(refused["listenError"], "")
        self.assertEqual(ask(server, "restart", fields={f"{MODULE}_enable": "1", f"{MODULE}_label": verdict["label"],
                                                        f"{MODULE}_beacon": "1", f"{MODULE}_listen": ""}), "ok")
        self.assertEqual(r.dbus()[f"{MODULE}_label"], verdict["label"])
        agent = wait_for(r.agent_pid, what="agent start")
        supervisor = r.supervisor_pid()
        time.sleep(1)
        self.assertTrue(alive(agent) and alive(supervisor), "the agent outlives the request that started it")
        self.assertEqual(ask(server, "status"), "running ok")
        code, keys = get(server, f"/_api/{MODULE}_")
        self.assertEqual(json.loads(keys)["result"][0][f"{MODULE}_enable"], "1")
        if self.ledger:
            # "Files in /tmp/upload/ are served at /_temp/": the agent's record and status copy.
            wait_for(lambda: get(server, f"/_temp/{MODULE}_status.attempt.json")[0] == 200, timeout=60,
                     what="the attempt record")
            wait_for(lambda: json.loads(get(server, f"/_temp/{MODULE}_status.attempt.json")[1])["ok"], timeout=60,
                     what="an accepted heartbeat")
            self.assertEqual(get(server, f"/_temp/{MODULE}_status.json")[0], 200)

        # Backup: made on the router, fetched once from /_temp/, then removed.
        ok, name, taken = ask(server, "backup").split(" ")
        self.assertEqual(ok, "ok")
        code, archive = get(server, f"/_temp/{name}")
        self.assertEqual(code, 200)
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            self.assertLessEqual({"key.json", "key.pass", "address.txt", "seq", "tarnledger-backup.txt"},
                                 set(tar.getnames()))
        self.assertEqual(ask(server, "backup_done"), "ok")
        self.assertEqual(get(server, f"/_temp/{name}")[0], 404)

        # Restore: the archive goes up through /_upload under the name the script hands out; the
        # script hands the file to the agent and deletes it.
        given = ask(server, "upload")
        self.assertRegex(given, rf"^{MODULE}_upload_[0-9a-f]{{16}}\.tar\.gz$")
        self.assertEqual(upload(server, given, archive), 200)
        self.assertEqual((r.upload / given).read_bytes(), archive)
        answer = dict(field.split("=", 1) for field in ask(server, "restore").split("\t"))
        self.assertEqual(answer["RESULT"], "restored")
        self.assertEqual(answer["ADDRESS"], (r.state / "address.txt").read_text().strip())
        self.assertEqual(answer["TAKEN_MS"], taken)
        self.assertFalse((r.upload / given).exists())
        restarted = wait_for(lambda: (p := r.agent_pid()) and p != agent and p, what="the agent started again")
        time.sleep(1)
        self.assertTrue(alive(restarted))
        code, log = get(server, f"/_temp/{MODULE}_log.txt")
        self.assertIn(f"tarnledger: identity {answer['ADDRESS']} restored", log.decode())

        for request, errors in zip(server.requests, server.errors()):
            self.assertEqual(len(request["params"]), 1)
            self.assertLessEqual(len(request["params"][0].encode()), 14, request["params"])
            self.assertNotIn("not found", errors, request)

    def test_the_web_server_is_as_strict_as_the_firmware(self):
        """The model's web server does what the contract says the firmware's does, unkind parts
        included: each of them seen from a probe script."""
        r = self.router
        server = self.web()
        probe = r.ks / "scripts/probe.sh"
        probe.write_text(PROBE)
        probe.chmod(0o755)
        args = lambda: (r.tmp / "probe.args").read_text().splitlines()

        # "every member of fields is written to dbus before the script runs (an empty string
        # deletes the key)"
        r.set(probe_gone="was here")
        self.assertEqual(api(server, "probe.sh", ["show"], {"probe_key": "from fields", "probe_gone": ""}),
                         (200, b'{"result":"from fields"}'))
        self.assertNotIn("probe_gone", r.dbus())
        # "Of params only the last string or integer survives, cut to 14 bytes; other types are
        # dropped", on a shell command line: unquoted, split into words, run as commands.
        for params, want in [(["first", "192.168.50.1:8765"], ["192.168.50.1:8"]),
                             (["word", {"x": 1}, [2], None, True, 3.5], ["word"]),
                             (["a", 42], ["42"]),
                             (["two words here"], ["two", "words", "here"]),
                             (["a;echo hi>&2"], ["a"]),
                             (["100%%"], ["100%"]),
                             ([], [])]:
            with self.subTest(params=params):
                self.assertEqual(api(server, "probe.sh", params)[0], 200)
                self.assertEqual(args(), ["4711", *want])
        self.assertIn("hi", server.errors()[-3])
        # "the text is itself used as a printf format (a % is interpreted)"
        self.assertEqual(api(server, "probe.sh", ["50% off"])[0], 500)
        # "the server waits only about 1 second ... If the script is slower, the answer is
        # {"result":<id>}"; "sends {"result":"<first line>"} unescaped (a " or \ in it breaks the JSON)"
        started = time.monotonic()
        self.assertEqual(api(server, "probe.sh", ["slow"], request_id=77), (200, b'{"result":77}'))
        self.assertLess(time.monotonic() - started, 1.9)
        self.assertEqual(api(server, "probe.sh", ["quote"]), (200, b'{"result":"say "hi""}'))
        # What a script leaves in its process group ends with it.
        pid = int(json.loads(api(server, "probe.sh", ["left"])[1])["result"])
        wait_for(lambda: not alive(pid), what="the script's leftover killed")

        # "the stored name is the multipart part's filename="…", not the part's name ..., cut at 64
        # bytes, not filtered for / or ..; the file is opened with fopen("wb"): it follows a link
        # already at that name and truncates a file someone else created there"
        self.assertEqual(upload(server, "real.bin", b"data", part="wanted.bin"), 200)
        self.assertEqual((r.upload / "real.bin").read_bytes(), b"data")
        self.assertFalse((r.upload / "wanted.bin").exists())
        self.assertEqual(upload(server, "n" * 70, b"long"), 200)
        self.assertEqual((r.upload / ("n" * 64)).read_bytes(), b"long")
        target = r.tmp / "elsewhere"
        target.write_bytes(b"someone else's file, longer than what comes")
        (r.upload / "linked").symlink_to(target)
        self.assertEqual(upload(server, "linked", b"through"), 200)
        self.assertEqual(target.read_bytes(), b"through")
        self.assertEqual(upload(server, "../up.bin", b"up"), 200)
        self.assertEqual((r.tmp / "up.bin").read_bytes(), b"up")
        # "/_temp/NAME serves /tmp/upload/NAME as a plain file"; the name keeps a query string.
        self.assertEqual(get(server, "/_temp/real.bin"), (200, b"data"))
        self.assertEqual(get(server, "/_temp/real.bin?_=1")[0], 404)

    def test_the_model_refuses_what_the_contract_says_it_refuses(self):
        """The model's own checks, so that a package passing them means something."""
        r = self.router
        # "Without it: not an ASUS hnd offline package, refused."
        bare = self.dir / "bare"
        shutil.copytree(self.unpacked, bare / MODULE)
        (bare / MODULE / ".valid").unlink()
        repacked = self.dir / f"{MODULE}.tar.gz"
        subprocess.run(["tar", "-czf", str(repacked), "-C", str(bare), MODULE], check=True)
        self.assertIn("not an ASUS hnd offline package", self.offline_install(package=repacked))
        # "(no blank and none of % @ # ￥ $ & * ! in the file name)"
        self.assertIn("bad characters in the file name", self.offline_install(file_name=f"{MODULE} (1).tar.gz"))
        # "a first install refuses when less than 2 MB is free"
        self.assertIn("not enough jffs space", self.offline_install(env={"MODEL_JFFS_FREE_KB": "2100"}))
        self.assertEqual([p for p in r.ks.rglob("*") if p.is_file() and p.name not in SOFTCENTER_OWN], [])
        # "With M = a_b, the keys become app a with property b_install, so the add-on never shows"
        r.set(softcenter_module_tarn_ledger_install="1", softcenter_module_tarn_ledger_version="1.0.0")
        self.assertEqual(self.app_list(), {})
        # "takes the file name up to the first _ ... refuses when there are two": a versioned file
        # name still finds the folder by its guess, even with another installer in /tmp.
        (r.tmp / "otheraddon").mkdir()
        (r.tmp / "otheraddon/install.sh").write_text("#!/bin/sh\nexit 0\n")
        self.assertIn(f"offline install of {MODULE} succeeded", self.offline_install(file_name=f"{MODULE}_1.0.0.tar.gz"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
