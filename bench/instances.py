"""Many idle instances in one process: 150 Tox objects made from options (each on a port of its
own, IPv4, UDP, LAN discovery off) against the same made with tox_new in C, each side in a fresh
process per round. Resident size per instance (after all are made, against before the first),
construction time per instance and the CPU time of one idle iterate, all of them iterated in
turn, a pass every 50 ms (toxcore's interval for an idle instance)."""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time

from common import build_c, record, row, summary

COUNT = 150
PASS = 0.05  # seconds between passes over all instances


def child(count: int, rounds: int, first: int) -> None:
    """One Python round, printed as JSON: in a process of its own, like the C one."""
    import os

    import drellum
    from localnet import Options

    page = os.sysconf("SC_PAGE_SIZE")

    def rss_kib() -> float:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page / 1024

    options = [Options.on_port(first + i) for i in range(count)]
    before, start = rss_kib(), time.perf_counter()
    nodes = [drellum.Tox(o) for o in options]
    made, after = time.perf_counter(), rss_kib()
    cpu, tick = time.process_time(), time.monotonic()
    for _ in range(rounds):
        for node in nodes:
            node.iterate()
        tick += PASS
        time.sleep(max(0.0, tick - time.monotonic()))
    cpu = time.process_time() - cpu
    print(json.dumps({"kib": (after - before) / count, "ms": (made - start) * 1e3 / count,
                      "us": cpu * 1e6 / (rounds * count)}))
    for node in nodes:
        node.kill()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--iterations", type=int, default=60, help="passes over all instances per round")
    parser.add_argument("--child", nargs=3, type=int, metavar=("COUNT", "ROUNDS", "FIRST"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    import localnet

    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    exe = build_c("instances")
    values = {(who, what): [] for who in ("c", "py") for what in ("kib", "ms", "us")}
    first = 40000
    for n in range(args.rounds):
        # C and Python in turn, which one first alternating; fresh ports each round.
        for who in ("c", "py") if n % 2 == 0 else ("py", "c"):
            if who == "c":
                out = subprocess.run([str(exe), str(COUNT), str(args.iterations), str(first)], check=True,
                                     capture_output=True, text=True, timeout=600).stdout.split()
                got = {"kib": float(out[1]), "ms": float(out[3]), "us": float(out[5])}
            else:
                out = subprocess.run([sys.executable, __file__, "--child", str(COUNT), str(args.iterations),
                                      str(first)], check=True, capture_output=True, text=True, timeout=600).stdout
                got = json.loads(out.splitlines()[-1])
            first += COUNT
            for what, value in got.items():
                values[who, what].append(value)
    for what, name in (("kib", "KiB resident per instance"), ("ms", "ms per construction"),
                       ("us", "µs CPU per idle iterate")):
        print(f"{name}  C: {summary(values['c', what])}  Python: {summary(values['py', what])}")
    note = (f"{COUNT} instances in one fresh process per round and side, C and Python in turn; the machine was "
            "shared with other developers' builds and tests while this ran")
    record("instances", [
        row(f"resident size per instance, {COUNT} in one process", "KiB", values["py", "kib"], values["c", "kib"],
            "C tox_new", "≤ 1.2 ×", 1.2, True, note),
        row(f"construction of one of {COUNT} instances", "ms", values["py", "ms"], values["c", "ms"], "C tox_new",
            "≤ 1.5 ×", 1.5, True),
        row(f"idle iterate, {COUNT} instances in turn (CPU)", "µs", values["py", "us"], values["c", "us"],
            "C tox_iterate", "≤ 1.2 ×", 1.2, True),
    ])


if __name__ == "__main__":
    main()
