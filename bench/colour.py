"""The two colour conversions of the module (RGB to I420 for sending, I420 to RGB for receiving)
at three frame sizes, beside libyuv's nearest conversions (RAWToI420, I420ToRAW) and a memcpy of
(input + output) / 2 bytes, all in one C++ run, the candidates taking turns in each round. Prints
the time per frame of the module's choice and of each implementation the CPU supports."""
from __future__ import annotations

import argparse
import statistics
import subprocess
from collections import defaultdict

from common import BUILD, ROOT, record, row

SOURCES = [ROOT / "bench" / "cpp" / "colour.cpp", ROOT / "av" / "colour.cpp", ROOT / "av" / "colour_x86.cpp"]
HEADERS = [ROOT / "av" / name for name in ("colour.hpp", "colour_paths.hpp", "colour_rows.hpp", "colour_x86_128.hpp")]
NAMES = {"rgb_to_i420": ("RGB→I420", "RAWToI420", 0.6), "i420_to_rgb": ("I420→RGB", "I420ToRAW", 0.4)}


def build() -> str:
    target = BUILD / "colour"
    BUILD.mkdir(parents=True, exist_ok=True)
    newest = max(p.stat().st_mtime for p in SOURCES + HEADERS)
    if not target.exists() or target.stat().st_mtime < newest:
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-o", str(target), *map(str, SOURCES), "-lyuv"],
                       check=True)
    return str(target)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=21, help="timed rounds (default 21)")
    args = parser.parse_args()
    out = subprocess.run([build(), str(args.rounds)], check=True, capture_output=True, text=True).stdout
    times: dict[tuple[str, str], dict[str, list[float]]] = defaultdict(dict)
    for text in out.splitlines():
        direction, w, h, name, *ns = text.split()
        times[direction, f"{w}x{h}"][name] = [float(t) / 1e3 for t in ns]
    rows = []
    print(f"{'conversion':<12} {'size':>10} " + " ".join(f"{n:>9}" for n in next(iter(times.values()))) + "  (µs, median)")
    for (direction, size), by_name in times.items():
        print(f"{direction:<12} {size:>10} " + " ".join(f"{statistics.median(t):>9.1f}" for t in by_name.values()))
        label, yuv, goal = NAMES[direction]
        ours = by_name["drellum"]
        rows.append(row(f"{label} {size}", "µs", ours, by_name["libyuv"], f"libyuv {yuv}", f"≤ {goal} ×", goal, True))
        rows.append(row(f"{label} {size}", "µs", ours, by_name["memcpy"], "memcpy of (in+out)/2", "≤ 1.6 ×", 1.6,
                        True))
    record("colour", rows)


if __name__ == "__main__":
    main()
