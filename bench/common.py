"""Shared pieces of the benchmarks: building C baselines, rounds and summaries."""
from __future__ import annotations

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
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", *(packages or ("toxcore",))],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-o", str(target), str(source), *flags], check=True)
    return target


def summary(values: list[float]) -> str:
    return f"median {statistics.median(values):,.1f} (min {min(values):,.1f}, max {max(values):,.1f})"
