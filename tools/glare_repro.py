"""Runs the C reproduction bench/c/glare.c (two friends call each other at once, then hang up)
a number of times against one toxcore and counts how the runs ended.

    ./run shell .venv/bin/python tools/glare_repro.py [--runs N] [--prefix TOXCORE_PREFIX]

--prefix builds it against the toxcore installed there (its pkg-config files and run path)
instead of the system's; --sanitize adds AddressSanitizer, for a toxcore built with it. Nodes need the private network namespace that ./run shell gives."""
from __future__ import annotations

import argparse
import collections
import os
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import localnet  # noqa: E402
from localnet import Bootstrapd, PortPool  # noqa: E402


def build(prefix: Path | None, sanitize: bool) -> Path:
    source = ROOT / "bench" / "c" / "glare.c"
    name = "glare" if prefix is None else f"glare-{prefix.name}"
    extra = ["-fsanitize=address", "-fno-omit-frame-pointer"] if sanitize else []
    target = ROOT / "build" / "bench" / name
    target.parent.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    rpath = []
    if prefix is not None:
        pc = [str(p) for p in (prefix / "lib" / "pkgconfig", prefix / "lib" / "x86_64-linux-gnu" / "pkgconfig")]
        env["PKG_CONFIG_PATH"] = ":".join(pc + [env.get("PKG_CONFIG_PATH", "")])
        rpath = [f"-Wl,-rpath,{prefix / 'lib'}"]
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "toxcore"], check=True, capture_output=True,
                           text=True, env=env).stdout.split()
    subprocess.run(["cc", "-O1", "-g", "-Wall", "-o", str(target), str(source), *flags, *rpath, *extra], check=True)
    return target


def outcome(proc: subprocess.CompletedProcess) -> str:
    if proc.returncode == 0:
        return "survived"
    if proc.returncode < 0:
        return f"killed by {signal.Signals(-proc.returncode).name}"
    return f"exit status {proc.returncode}"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--prefix", type=Path)
    parser.add_argument("--sanitize", action="store_true", help="build with AddressSanitizer (for a toxcore built with it)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if not localnet.only_loopback():
        print("error: run inside a network namespace with only loopback (./run shell ...)", file=sys.stderr)
        return 1
    exe = build(args.prefix, args.sanitize)
    ports = PortPool(first=41000)
    counts: collections.Counter[str] = collections.Counter()
    with Bootstrapd(ports.take(), ports.take()) as bs:
        for run in range(args.runs):
            first = ports.take()
            ports.take()
            proc = subprocess.run([str(exe), bs.host, str(bs.port), bs.public_key, str(first)],
                                  capture_output=True, text=True, timeout=300)
            counts[outcome(proc)] += 1
            print(f"run {run + 1}: {outcome(proc)}")
            if args.verbose or proc.returncode:
                print("  " + proc.stdout.strip().replace("\n", "\n  "))
                if proc.stderr.strip():
                    print("  stderr: " + proc.stderr.strip()[:4000].replace("\n", "\n  "))
    print(", ".join(f"{what}: {n}/{args.runs}" for what, n in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
