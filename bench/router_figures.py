#!/usr/bin/env python3
"""The router's figures, measured in the virtual router (vrouter/run.sh, part `bench`): rows of
the bench table, each with its budget and its reference from the same run.

    router_figures.py DIR [ROUTER_BIN]   prints the rows as a table (make router-bench)

DIR holds what the guest wrote: `peak` (LABEL kB: memory.peak of init, once and the bare scrypt
in cgroups of their own), `mem` (cycle-N VmHWM= VmRSS= RssAnon= RssFile=, kB, the daemon between
cycles), `unlock.tarn` and `unlock.bare` (cpu_us= maxrss_kB= rc=, one line per run), and `flash`
(cycles= sectors= flushes= ...: what the daemon's heartbeat cycles wrote to the /jffs disk, from
its block device counters; see flash_rows)."""
import os
import statistics
import sys

KiB = 1024
MiB = 1024 * 1024
SECTOR = 512              # the unit of the block device's "sectors written"
CYCLES_PER_DAY = 86400 // 300
# The design's minimum per cycle: two points where something must be on the flash, the counter
# before the post (a number is never used twice, even across a power cut) and the state after
# it; each is at least one block of the file system written and one flush of the disk's cache.
MIN_DURABLE = 2
# Budgets per heartbeat cycle. 128 KiB a cycle is 36 MiB a day: a 64 MiB /jffs on NAND rated for
# 10,000 erase cycles (routers' SLC NAND is rated for more) takes 24 years of it even if the flash
# file system wrote every byte twice. 24 flushes hold the cycle to its five durable replaces
# (each a flush of the file and of its directory, each a journal commit of two flushes on a disk
# without FUA): a sixth would cost 288 more flash page programs a day.
FLASH_BUDGET_BYTES = 128 * KiB
FLASH_BUDGET_FLUSHES = 24


def fields(line):
    return {k: int(v) for k, v in (f.split("=") for f in line.split() if "=" in f)}


def read(directory):
    with open(os.path.join(directory, "peak")) as f:
        peak = {label: int(kb) * KiB for label, kb in (line.split() for line in f)}
    with open(os.path.join(directory, "mem")) as f:
        mem = [(line.split()[0], {k: v * KiB for k, v in fields(line).items()}) for line in f]
    unlock = {}
    for side in ("tarn", "bare"):
        with open(os.path.join(directory, f"unlock.{side}")) as f:
            unlock[side] = [fields(line) for line in f]
    return peak, mem, unlock


def read_flash(directory):
    """The `flash` line, or None for a run that made none."""
    path = os.path.join(directory, "flash")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return {k: (None if v == "none" else int(v)) for k, v in (p.split("=") for p in f.read().split())}


def flash_rows(flash):
    """Bytes and flushes per cycle and per day against the design's minimum: the counter before
    the post and the state after it, each one file-system block and one flush."""
    n = flash["cycles"]
    block = flash["block"]
    written = flash["sectors"] * SECTOR / n
    least = MIN_DURABLE * block
    where = f"router: /jffs per heartbeat cycle (disk counters over {n} cycles, ext4 on the virtual router's disk)"
    out = [(f"{where}: bytes written", f"{written / KiB:.1f} KiB, {written * CYCLES_PER_DAY / MiB:.1f} MiB a day",
            f"design minimum {least / KiB:.0f} KiB, {least * CYCLES_PER_DAY / MiB:.2f} MiB a day (counter "
            f"{flash['seq_bytes']} B before the post, state {flash['state_bytes']} B after it, a {block} B block each)",
            f"{written / least:.1f}", f"<= {FLASH_BUDGET_BYTES // KiB} KiB a cycle", verdict(written <= FLASH_BUDGET_BYTES))]
    if flash["flushes"] is None:
        out.append((f"{where}: flushes", "not counted by this kernel (before 5.5)", "", "", "report", ""))
    else:
        flushes = flash["flushes"] / n
        out.append((f"{where}: flushes", f"{flushes:.1f}, {flushes * CYCLES_PER_DAY:.0f} a day",
                    f"design minimum {MIN_DURABLE}, {MIN_DURABLE * CYCLES_PER_DAY} a day", f"{flushes / MIN_DURABLE:.1f}",
                    f"<= {FLASH_BUDGET_FLUSHES} a cycle", verdict(flushes <= FLASH_BUDGET_FLUSHES)))
    return out


def verdict(ok):
    return "ok" if ok else "**MISSED**"


def mib(b):
    return f"{b / MiB:.2f} MiB"


def rows(directory, router_bin, host_size=None):
    peak, mem, unlock = read(directory)
    first, last = mem[0][1], mem[-1][1]
    cycles = len(mem)
    tarn_cpu = statistics.median(u["cpu_us"] for u in unlock["tarn"])
    bare_cpu = statistics.median(u["cpu_us"] for u in unlock["bare"])
    bare_hwm = max(u["maxrss_kB"] for u in unlock["bare"]) * KiB
    size = os.path.getsize(router_bin)
    where = "router, ARM kernel in the virtual router"
    out = [
        (f"{where}: peak memory of one `once` cycle (cgroup memory.peak)", mib(peak["once"]),
         f"bare scrypt {mib(peak['bare'])}", f"{peak['once'] / peak['bare']:.2f}", "<= 6 MiB",
         verdict(peak["once"] <= 6 * MiB)),
        (f"{where}: daemon's peak resident set over {cycles} cycles (VmHWM)", mib(last["VmHWM"]),
         f"bare scrypt {mib(bare_hwm)}", f"{last['VmHWM'] / bare_hwm:.2f}", "<= 7 MiB",
         verdict(last["VmHWM"] <= 7 * MiB)),
        (f"{where}: daemon at rest after {cycles} cycles, VmRSS", mib(last["VmRSS"]),
         f"after cycle 1 {mib(first['VmRSS'])}", f"{last['VmRSS'] / first['VmRSS']:.2f}", "<= 3 MiB",
         verdict(last["VmRSS"] <= 3 * MiB)),
        (f"{where}: daemon at rest after {cycles} cycles, private (RssAnon)", f"{last['RssAnon'] / KiB:.0f} KiB",
         f"after cycle 1 {first['RssAnon'] / KiB:.0f} KiB", f"{last['RssAnon'] / first['RssAnon']:.2f}",
         "<= 512 KiB", verdict(last["RssAnon"] <= 512 * KiB)),
        (f"{where}: CPU time of one unlock, `address` against bare scrypt (ARM, same OpenSSL), medians of "
         f"{len(unlock['tarn'])} alternated pairs", f"{tarn_cpu / 1000:.0f} ms", f"bare scrypt {bare_cpu / 1000:.0f} ms",
         f"{tarn_cpu / bare_cpu:.3f}", "ratio <= 1.10", verdict(tarn_cpu / bare_cpu <= 1.10)),
        ("flash: router tarn-ledger (stripped, static ARMv7 musl)", f"{mib(size)} ({size:,} B)",
         f"host {mib(host_size)}" if host_size else "", f"{size / host_size:.2f}" if host_size else "",
         "<= 4 MiB", verdict(size <= 4 * MiB)),
    ]
    flash = read_flash(directory)
    if flash:
        out.extend(flash_rows(flash))
    return out


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    header = ("figure", "measured", "reference (same run)", "ratio", "budget", "result")
    table = rows(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "build-router/tarn-ledger")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for r in table:
        print("| " + " | ".join(r) + " |")
    missed = [r[0] for r in table if r[5] not in ("ok", "")]
    print()
    print("all budgets met" if not missed else "budgets missed: " + "; ".join(missed))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
