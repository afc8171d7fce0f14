"""Shared pieces of the benchmarks: building C baselines, rounds and summaries."""
from __future__ import annotations

import json
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
sys.path.insert(0, str(ROOT))


def build_c(name: str, *packages: str) -> Path:
    """Compile bench/c/NAME.c against the given pkg-config packages (toxcore by default)."""
    source = ROOT / "bench" / "c" / f"{name}.c"
    target = BUILD / name
    BUILD.mkdir(parents=True, exist_ok=True)
    header = source.parent / "pair.h"
    if not target.exists() or target.stat().st_mtime < max(source.stat().st_mtime, header.stat().st_mtime):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", *(packages or ("toxcore",))],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-o", str(target), str(source), *flags], check=True)
    return target


def build_library(name: str, *flags: str) -> Path:
    """Compile bench/c/NAME.c as a shared library (to load or preload) into build/bench/NAME.so."""
    source = ROOT / "bench" / "c" / f"{name}.c"
    target = BUILD / f"{name}.so"
    BUILD.mkdir(parents=True, exist_ok=True)
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["cc", "-O2", "-Wall", "-shared", "-fPIC", "-o", str(target), str(source), *flags], check=True)
    return target


def generated_headers() -> Path:
    """The directory of the headers that the module's build generates (error_names.hpp, from the
    installed toxcore's headers), made here for the C++ benchmarks that compile module sources."""
    out = BUILD / "generated"
    header = out / "error_names.hpp"
    script = ROOT / "module" / "error_names.py"
    include = subprocess.run(["pkg-config", "--variable=includedir", "toxcore"], check=True, capture_output=True,
                             text=True).stdout.strip() or "/usr/include"
    sources = [Path(include) / "tox" / name for name in ("tox.h", "toxav.h", "toxencryptsave.h")]
    if not header.exists() or header.stat().st_mtime < max(p.stat().st_mtime for p in [script, *sources]):
        out.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(script), str(header), *map(str, sources)], check=True)
    return out


def run_c_numbers(exe: Path, bs, ports, *args: object, timeout: float = 900) -> list[float]:
    """Runs a C baseline on two fresh ports against the bootstrap node ``bs``; the numbers it
    prints, in order."""
    first = ports.take()
    ports.take()
    out = subprocess.run([str(exe), bs.host, str(bs.port), bs.public_key, *map(str, args), str(first)],
                         check=True, capture_output=True, text=True, timeout=timeout).stdout
    numbers = []
    for word in out.split():
        try:
            numbers.append(float(word))
        except ValueError:
            pass
    return numbers


def run_c(exe: Path, bs, ports, *args: object, timeout: float = 900) -> float:
    """Runs a C baseline on two fresh ports against the bootstrap node ``bs``; the last number
    it prints is its rate."""
    return run_c_numbers(exe, bs, ports, *args, timeout=timeout)[-1]


def connect_pair(a, b, bs) -> int:
    """Bootstraps two Python nodes (with an ``online`` flag) and makes them friends; returns b's
    friend number on a."""
    import localnet

    for node in (a, b):
        node.bootstrap(bs.host, bs.port, bs.public_key)
    friend_b = a.friend_add_norequest(b.self_get_address())
    b.friend_add_norequest(a.self_get_address())
    localnet.iterate_until((a, b), lambda: a.online and b.online, 120, "the friends to connect")
    return friend_b


def cpu_model() -> str:
    """The CPU's model name as the kernel reports it."""
    import platform

    with open("/proc/cpuinfo") as info:
        return next((l.split(":", 1)[1].strip() for l in info if l.startswith("model name")), platform.processor())


def cache_sizes() -> str:
    """The caches of the first CPU as the kernel lists them: "L1d 32K, L1i 32K, L2 1024K, L3 32768K"."""
    caches = []
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level, kind, size = ((index / name).read_text().strip() for name in ("level", "type", "size"))
        except OSError:
            continue
        caches.append(f"L{level}{'d' if kind == 'Data' else 'i' if kind == 'Instruction' else ''} {size}")
    return ", ".join(caches) or "caches not listed"


def summary(values: list[float]) -> str:
    return f"median {statistics.median(values):,.1f} (min {min(values):,.1f}, max {max(values):,.1f})"


ROWS = BUILD / "rows"


def record(script: str, rows: list[dict]) -> None:
    """Keeps the table rows of one benchmark for bench/report.py. Each row: what, unit, ours and
    base (lists of round values, base None when there is no baseline), base_name, target (text),
    goal (the ratio ours/base to reach, or without a baseline the bound of the largest value), lower (whether lower is better) and an optional
    note shown under the table."""
    ROWS.mkdir(parents=True, exist_ok=True)
    (ROWS / f"{script}.json").write_text(json.dumps(rows, indent=1))


def row(what: str, unit: str, ours: list[float], base: list[float] | None, base_name: str, target: str,
        goal: float | None, lower: bool, note: str = "") -> dict:
    return {"what": what, "unit": unit, "ours": ours, "base": base, "base_name": base_name, "target": target,
            "goal": goal, "lower": lower, "note": note}
