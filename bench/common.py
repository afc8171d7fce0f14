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
