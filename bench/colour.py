"""The two colour conversions of the module (RGB to I420 for sending, I420 to RGB for receiving)
at three frame sizes, beside libyuv's nearest conversions (RAWToI420, I420ToRAW) and a memcpy of
(input + output) / 2 bytes, all in one C++ run, the candidates taking turns in each round. Cold
(the headline): a distinct frame each call, from a ring of frames twice the size of the
last-level cache, as video comes; warm: the same frame each call. Prints the CPU, the cache
sizes and the time per frame of the module's choice and of each implementation the CPU
supports; on distinct frames also the time to read the input alone, the floor of a conversion."""
from __future__ import annotations

import argparse
import statistics
import subprocess
import sysconfig
from collections import defaultdict

from common import BUILD, ROOT, cpu_model, generated_headers, record, row

SOURCES = [ROOT / "bench" / "cpp" / "colour.cpp", ROOT / "av" / "colour.cpp", ROOT / "av" / "colour_x86.cpp"]
HEADERS = [ROOT / "av" / name for name in ("colour.hpp", "colour_paths.hpp", "colour_rows.hpp", "colour_x86_128.hpp",
                                           "received.hpp")]
NAMES = {"rgb_to_i420": ("RGB→I420", "RAWToI420", 0.75), "i420_to_rgb": ("I420→RGB", "I420ToRAW", 0.6)}
MEMCPY_GOAL = 1.3
BYTES_GOAL = 0.5
PATH_GOAL = 0.75
PATHS = {"ssse3": "128-bit SSSE3", "avx": "128-bit AVX", "avx2": "AVX2", "avx512": "AVX-512"}
MIB = 1 << 20


def build() -> str:
    target = BUILD / "colour"
    BUILD.mkdir(parents=True, exist_ok=True)
    generated = generated_headers()
    newest = max(p.stat().st_mtime for p in SOURCES + HEADERS + [generated / "error_names.hpp"])
    if not target.exists() or target.stat().st_mtime < newest:
        # The interpreter, for the received frames as their handler gets them (bytes objects).
        libdir = sysconfig.get_config_var("LIBDIR")
        python = [f"-I{sysconfig.get_paths()['include']}", f"-L{libdir}", f"-Wl,-rpath,{libdir}",
                  f"-lpython{sysconfig.get_config_var('LDVERSION')}"]
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-o", str(target), *map(str, SOURCES), "-lyuv",
                        f"-I{generated}", *python], check=True)
    return str(target)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=21, help="timed rounds (default 21)")
    args = parser.parse_args()
    out = subprocess.run([build(), str(args.rounds), "paths"], check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    _, cpuid, sysconf, large = lines[0].split()
    caches = (f"last-level cache {int(cpuid) / MIB:g} MiB by CPUID (sysconf says {int(sysconf) / MIB:g} MiB), "
              f"frames of {int(large) / MIB:g} MiB or more streamed")
    print(f"{cpu_model()}; {caches}")
    times: dict[tuple[str, str, str], dict[str, list[float]]] = defaultdict(dict)
    for text in lines[1:]:
        direction, w, h, way, name, *ns = text.split()
        times[direction, f"{w}x{h}", way][name] = [float(t) / 1e3 for t in ns]
    print("conversion, size, way: each candidate's median (µs)")
    for (direction, size, way), by_name in times.items():
        print(f"{direction:<12} {size:>10} {way:>5} "
              + " ".join(f"{n} {statistics.median(t):.1f}" for n, t in by_name.items()))
    note = (f"{cpu_model()}, {caches}. Cold: a distinct frame each call from a ring twice the cache's size; "
            "warm: one frame again and again. The machine was shared with other developers' builds and tests "
            "while this ran: medians of interleaved rounds.")
    rows = []
    for (direction, size, way), by_name in times.items():
        if direction == "i420_to_rgb" and way == "cold" and size != "640x480":
            rows.append(row(f"I420→RGB {size} as on_video_receive_frame gets it (a new bytes), distinct frames", "µs",
                            by_name["bytes"], by_name["libyuv"], "libyuv I420ToRAW alone", f"≤ {BYTES_GOAL} ×",
                            BYTES_GOAL, True,
                            "converted straight into the bytes object; converted into a buffer and then copied: "
                            f"{statistics.median(by_name['copied']):,.0f} µs" if not rows else
                            f"converted into a buffer and then copied: {statistics.median(by_name['copied']):,.0f} µs"))
    forced = {way: by_name for way, by_name in times.items() if "@" in way[2]}
    times = {way: by_name for way, by_name in times.items() if "@" not in way[2]}
    for (direction, size, way), by_name in sorted(times.items(), key=lambda item: (item[0][2] != "cold",)):
        label, yuv, goal = NAMES[direction]
        ours = by_name["drellum"]
        what = f"{label} {size}, {'distinct frames' if way == 'cold' else 'one frame (warm cache)'}"
        rows.append(row(what, "µs", ours, by_name["libyuv"], f"libyuv {yuv}", f"≤ {goal} ×", goal, True,
                        note if len(rows) == 2 else ""))
        if way == "cold":
            read, copy = statistics.median(by_name["read"]), statistics.median(by_name["memcpy"])
            rows.append(row(what, "µs", ours, by_name["memcpy"], "cold memcpy of (in+out)/2", f"≤ {MEMCPY_GOAL} ×",
                            MEMCPY_GOAL, True,
                            "its input alone read once (a load per 64-byte line, prefetched as the rows do, "
                            f"nothing written): {read:,.1f} µs, {read / copy:.2f} × the memcpy; the conversion takes "
                            f"{statistics.median(ours) / read:.2f} × that"))
    first = True
    for (direction, size, way), by_name in sorted(forced.items(), key=lambda item: (item[0][0], item[0][2])):
        label, yuv, goal = NAMES[direction]
        threshold = way.split("@")[1]
        for name, values in by_name.items():
            if name.startswith("libyuv-"):
                continue
            rows.append(row(f"{label} {size}, distinct frames, {PATHS[name]} forced, "
                            + ("every aligned frame streamed" if threshold == "streamed"
                               else f"large-frame threshold {threshold}"),
                            "µs", values, by_name[f"libyuv-{name}"], f"libyuv {yuv} with {PATHS[name]}'s instructions",
                            f"≤ {PATH_GOAL} ×", PATH_GOAL, True,
                            "Each vector path forced (and libyuv kept to the same instruction set: SSE up to 4.2 "
                            "for SSSE3, AVX without AVX2 for AVX, AVX2 without AVX-512 for AVX2), the threshold "
                            "above which aligned frames take the 128-bit paths' streamed rows (non-temporal stores) "
                            "forced to 8 MiB (1080p frames streamed), 16 MiB (none) or 1 byte "
                            "(all); the AVX2 and AVX-512 rows are the same at every threshold; cold as above"
                            if first else ""))
            first = False
    record("colour", rows)


if __name__ == "__main__":
    main()
