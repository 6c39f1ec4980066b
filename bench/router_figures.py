#!/usr/bin/env python3
"""The router's figures, measured in the virtual router (vrouter/run.sh, part `bench`): rows of
the bench table, each with its budget and its reference from the same run.

    router_figures.py DIR [ROUTER_BIN]   prints the rows as a table (make router-bench)

DIR holds what the guest wrote: `peak` (LABEL kB: memory.peak of init, once and the bare scrypt
in cgroups of their own), `mem` (cycle-N VmHWM= VmRSS= RssAnon= RssFile=, kB, the daemon between
cycles), `unlock.tarn` and `unlock.bare` (cpu_us= maxrss_kB= rc=, one line per run)."""
import os
import statistics
import sys

KiB = 1024
MiB = 1024 * 1024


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
