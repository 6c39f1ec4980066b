#!/usr/bin/env python3
"""cuts.py - cuts the virtual router's power at random moments, then checks what each cut left.

    cuts.py OUT QMP_SOCK CONNECT_LOG LEDGER_URL CA_PEM SEED -- BOOT_COMMAND...

Runs BOOT_COMMAND (boot.sh -M QMP_SOCK ... guest/cuts.sh), whose console it reads (and keeps
in OUT/console.log), again after every cut, until a boot ends by itself. The guest's calibration (boot 1) gives the host the times of a cycle: from
its SIGUSR1 to the rename of seq, to its connection to the proxy (CONNECT_LOG, written by
relay.py), to the renames of state.json and status.env; and the length of a restore. For each
"VR-GO N cycle" the moment is drawn at random within one phase, the phases taken in turn:
the key's unlock (from GO), the seq write (just after seq's rename), the post (between the
renames of seq and state.json), the state and status writes (after state.json's rename); for
"VR-GO N restore" in turn anywhere before the restore's first rename (its checks and unlocks) or
between its first and last renames. Then `quit` through QMP: qemu stops the machine
at once, no sync, no shutdown; what the guest had not handed to its disk is lost.

After the run, for each cut N the copies that boot N+1 made (OUT/N+1/raw before any command,
OUT/N+1/after once `address` opened the directory) must hold: key.json, key.pass and address.txt
byte for byte those of one identity (OUT/ids/ADDRESS), the same one as before the cut unless
the cut hit a restore; every *.json file parses; the first post after the reboot was accepted
(OUT/N+1/daemon.log) and no post was ever refused by the development ledger (LEDGER_URL's
/_requests, read with the CA). One line per cut says where it struck, from the renames the
host saw before the cut and from the files on the disk against the posts the ledger took.
Exit status 0 when every check held."""
import json
import os
import queue
import random
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

PHASES = ["unlock", "seq write", "post", "state/status writes"]
IDENTITY = ["key.json", "key.pass", "address.txt"]


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        for _ in range(600):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.1)
        self.f = self.sock.makefile("rw")
        self.f.readline()  # greeting
        self.call("qmp_capabilities")

    def call(self, cmd):
        """The answer, or None when qemu ended first (as it may on quit)."""
        try:
            self.f.write(json.dumps({"execute": cmd}) + "\n")
            self.f.flush()
            while line := self.f.readline():
                msg = json.loads(line)
                if "return" in msg or "error" in msg:
                    return msg
        except OSError:
            pass
        return None

    def close(self):
        self.sock.close()


def connects(log):
    try:
        return [float(x) for x in Path(log).read_text().split()]
    except OSError:
        return []


def calibrate(cycles, restores, log):
    """Median offsets from SIGUSR1 (seq, connect, state.json, status.env); of a restore, its
    length, its first rename and the span of its renames."""
    times = {k: [] for k in ("seq", "connect", "state.json", "status.env", "restore", "restore first",
                             "restore renames")}
    conn = connects(log)
    for t0, events in cycles:
        for name in ("seq", "state.json", "status.env"):
            if name in events:
                times[name].append(events[name] - t0)
        later = [c for c in conn if c > t0]
        if later:
            times["connect"].append(later[0] - t0)
    for t0, events, t1 in restores:
        times["restore"].append(t1 - t0)
        if events:
            times["restore first"].append(min(events.values()) - t0)
            times["restore renames"].append(max(events.values()) - min(events.values()))
    cal = {k: statistics.median(v) if v else 0.0 for k, v in times.items()}
    if not all(cal[k] for k in ("seq", "connect", "state.json", "status.env")):
        raise SystemExit(f"cuts: calibration incomplete: {cal}")
    return cal


def moment(kind, cuts, cal, rng):
    """(phase, anchor, delay): cut `delay` seconds after the anchor, the GO line or the first
    rename of that file after it ("*": of any file). Anchoring the later phases to the renames
    keeps the moment within its phase when the guest runs slower or faster than it did during
    calibration. The phases of each kind are taken in turn."""
    if kind == "restore":
        if sum(c["kind"] == "restore" for c in cuts) % 2 == 0:
            return "restore: checks", "GO", rng.uniform(0.0, cal["restore first"] or cal["restore"])
        return "restore: renames", "*", rng.uniform(0.0, cal["restore renames"] + 0.02)
    phase = PHASES[sum(c["kind"] == "cycle" for c in cuts) % len(PHASES)]
    seq_to_state = cal["state.json"] - cal["seq"]
    return phase, *{"unlock": ("GO", rng.uniform(0.05, 0.75) * cal["seq"]),
                    "seq write": ("seq", rng.uniform(0.0, 0.02)),
                    "post": ("seq", rng.uniform(0.03, max(0.03, seq_to_state - 0.03))),
                    "state/status writes": ("state.json", rng.uniform(0.0, cal["status.env"] - cal["state.json"]))}[phase]


def lines(stream, q):
    """Each console line with the time it arrived, then None."""
    for raw in stream:
        q.put((time.time(), raw.decode(errors="replace").rstrip("\r\n")))
    q.put(None)


def drive(out, qmp_path, connect_log, seed, boot):
    """Boots BOOT_COMMAND again after every cut, until a boot ends by itself; returns its exit
    status and the cuts made."""
    rng = random.Random(seed)
    console = open(out / "console.log", "w")
    cuts, cal_cycles, cal_restores, cal = [], [], [], None
    mark, events = None, None   # the latest CAL/GO line's time, and the renames seen since
    while True:
        proc = subprocess.Popen(boot, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env={**os.environ, "VROUTER_CONNECT_LOG": str(connect_log)})
        q = queue.Queue()
        threading.Thread(target=lines, args=(proc.stdout, q), daemon=True).start()
        qmp = Qmp(qmp_path)
        deadline, cut = None, None  # the armed cut
        while True:
            try:
                item = q.get(timeout=None if deadline is None else max(0.0, deadline - time.time()))
            except queue.Empty:
                cut["at"] = time.time() - mark
                cut["seen"] = list(events)
                cut["connected"] = len(connects(connect_log)) > cut["connects"]
                qmp.call("quit")  # the power cut: qemu stops the machine at once
                deadline, events, cut["made"] = None, None, True
                continue
            if item is None:
                break
            now, line = item
            console.write(line + "\n")
            if line.startswith("VR-") and not line.startswith("VR-EV "):
                print("  " + line, flush=True)
            if line.startswith("VR-EV ") and events is not None:
                name = line[6:]
                first = name not in events if cut and cut["anchor"] == name else cut and cut["anchor"] == "*" and not events
                if deadline is not None and first:
                    deadline = now + cut["delay"]
                events.setdefault(name, now)
            elif line.startswith("VR-CAL "):
                if line == "VR-CAL done":
                    cal_restores.append((mark, events, now))
                mark, events = now, {}
                if line == "VR-CAL cycle":
                    cal_cycles.append((now, events))
            elif line.startswith("VR-GO "):
                if cal is None:
                    cal = calibrate(cal_cycles, cal_restores, connect_log)
                    print("  calibration: " + ", ".join(f"{k} {v:.2f} s" for k, v in cal.items()), flush=True)
                _, n, kind, *rest = line.split()
                phase, anchor, delay = moment(kind, cuts, cal, rng)
                # Until its anchor shows, the cut waits at most 30 s.
                mark, events, deadline = now, {}, now + (delay if anchor == "GO" else 30.0)
                cut = {"n": int(n), "kind": kind, "target": phase, "connects": len(connects(connect_log)),
                       "rest": rest, "anchor": anchor, "delay": delay}
                cuts.append(cut)
        rc = proc.wait()
        qmp.close()
        if not (cut and cut.get("made")):
            break
    console.close()
    return rc, cuts


def ledger_posts(url, ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = False
    with urllib.request.urlopen(url + "/_requests", context=ctx, timeout=20) as r:
        found = []
        for req in json.loads(r.read()):
            try:
                payload = json.loads(req["body"])["payload"]
                found.append((payload["agent"], payload["seq"], req["status"], req["path"]))
            except (ValueError, KeyError, TypeError):
                pass
        return found


def read_int(path, key=None):
    try:
        text = path.read_text()
    except OSError:
        return None
    if key is None:
        return int(text.strip() or -1)
    for line in text.splitlines():
        if line.startswith(key + "="):
            return int(line.split("=", 1)[1])
    try:
        return json.loads(text).get(key)
    except ValueError:
        return None


def check(out, cut, posts):
    """Problems found after cut N, and where it struck."""
    n = cut["n"]
    boot = out / str(n + 1)
    problems = []
    ids = {p.name: {f: (p / f).read_bytes() for f in IDENTITY} for p in (out / "ids").iterdir()}
    found = {}
    for snap in ("raw", "after"):
        d = boot / snap
        if not d.is_dir():
            problems.append(f"no copy {snap}")
            continue
        for j in sorted(d.rglob("*.json")):
            try:
                json.loads(j.read_bytes())
            except ValueError as e:
                problems.append(f"{snap}/{j.relative_to(d)} does not parse: {e}")
        have = {f: (d / f).read_bytes() if (d / f).exists() else None for f in IDENTITY}
        found[snap] = next((a for a, files in ids.items() if files == have), None)
    if found.get("after") is None:
        problems.append("the key files are not those of one identity")
    elif cut["kind"] == "cycle" and found.get("raw") != found["after"]:
        problems.append("the key files changed in a cycle")
    log = boot / "daemon.log"
    if not log.exists() or " heartbeat http=200 " not in log.read_text():
        problems.append("the first post after the reboot was not accepted")
    # Where it struck, from the files on the disk against what the ledger accepted.
    where = ""
    if cut["kind"] == "cycle":
        before = int(cut["rest"][0].split("=")[1])
        raw = boot / "raw"
        seq = read_int(raw / "seq")
        agent = found.get("after")
        took = any(a.lower() == (agent or "").lower() and s == before + 1 and st == 200 and p.endswith("/heartbeat")
                   for a, s, st, p in posts)
        if seq == before:
            where = "before seq was replaced"
        elif not took:
            where = f"seq {seq} on disk, not accepted by the ledger"
        elif read_int(raw / "state.json", "seq") != seq:
            where = "accepted, before state.json"
        elif read_int(raw / "status.env", "SEQ") != seq:
            where = "state.json written, before status.env"
        else:
            where = "after the cycle's last write"
    else:
        old, new = cut["rest"]
        where = {old: "the identity before the restore", new: "the restored identity"}.get(found.get("after"), "?")
    return problems, where


def main():
    args = sys.argv[1:]
    if "--" not in args or args.index("--") != 6:
        raise SystemExit(__doc__)
    out, qmp_path, connect_log, url, ca, seed = args[:6]
    out = Path(out)
    rc, cuts = drive(out, qmp_path, connect_log, int(seed), args[7:])
    bad = 0
    if rc != 0:
        print(f"cuts: the guest ended with status {rc}")
        bad += 1
    ids = {p.name.lower() for p in (out / "ids").iterdir()} if (out / "ids").is_dir() else set()
    posts = [p for p in ledger_posts(url, ca) if p[0].lower() in ids]
    # Refused: any answer but 200 (or 409 to a repeated registration), and any sequence number
    # not above the agent's last one, whatever the ledger answered.
    refused, last = [], {}
    for agent, seq, status, path in posts:
        reused = seq <= last.get(agent.lower(), 0)
        last[agent.lower()] = max(seq, last.get(agent.lower(), 0))
        if reused or not (status == 200 or (status == 409 and path.endswith("/register"))):
            refused.append((agent, seq, status, path))
    if refused:
        print(f"cuts: the development ledger refused posts: {refused}")
        bad += 1
    print(f"  the development ledger took {len(posts) - len(refused)} posts of the cut identities, refused {len(refused)}")
    for cut in cuts:
        problems, where = check(out, cut, posts)
        seen = ",".join(cut["seen"]) or "-"
        print(f"  cut {cut['n']:2d} {cut['kind']:7s} aimed at {cut['target']:19s} +{cut['at']:.3f} s "
              f"(renames seen: {seen}; connected: {'yes' if cut['connected'] else 'no'}): {where}"
              + ("" if not problems else "; FAILED: " + "; ".join(problems)))
        bad += bool(problems)
    print(f"power cuts: {len(cuts)} cut, {bad} failed")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
