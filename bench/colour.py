"""The two colour conversions of the module (RGB to I420 for sending, I420 to RGB for receiving)
at three frame sizes, beside libyuv's nearest conversions (RAWToI420, I420ToRAW) and a memcpy of
the same RGB bytes, all in one C++ run. Prints times per frame and the ratios."""
from __future__ import annotations

import argparse
import subprocess

from common import BUILD, ROOT

SOURCES = [ROOT / "bench" / "cpp" / "colour.cpp", ROOT / "av" / "colour.cpp"]


def build() -> str:
    target = BUILD / "colour"
    BUILD.mkdir(parents=True, exist_ok=True)
    newest = max(p.stat().st_mtime for p in SOURCES + [ROOT / "av" / "colour.hpp"])
    if not target.exists() or target.stat().st_mtime < newest:
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-o", str(target), *map(str, SOURCES), "-lyuv"],
                       check=True)
    return str(target)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=7, help="best of this many timed rounds (default 7)")
    args = parser.parse_args()
    out = subprocess.run([build(), str(args.rounds)], check=True, capture_output=True, text=True).stdout
    print(f"{'conversion':<12} {'size':>10} {'drellum':>10} {'libyuv':>10} {'memcpy':>10} "
          f"{'/libyuv':>8} {'/memcpy':>8} {'Mpx/s':>7}")
    for line in out.splitlines():
        name, w, h, ours, yuv, mem = line.split()
        w, h, ours, yuv, mem = int(w), int(h), float(ours), float(yuv), float(mem)
        print(f"{name:<12} {f'{w}x{h}':>10} {ours / 1e3:>8.0f}us {yuv / 1e3:>8.0f}us {mem / 1e3:>8.0f}us "
              f"{ours / yuv:>7.1f}x {ours / mem:>7.1f}x {w * h / ours * 1e3:>7.0f}")


if __name__ == "__main__":
    main()
