"""Gathers the rows the benchmarks recorded (build/bench/rows) into one table, prints it and
writes it to bench/results.md. ./run bench runs it after the benchmarks."""
from __future__ import annotations

import datetime
import json
import os
import platform
import statistics

from common import ROOT, ROWS, cache_sizes, cpu_model

ORDER = ["colour", "calls", "threads", "messages", "dispatch", "file_transfer", "instances", "memory"]


def spread(values: list[float], unit: str) -> str:
    digits = 0 if statistics.median(values) >= 100 else 1 if statistics.median(values) >= 10 else 2
    f = f"{{:,.{digits}f}}"
    return f"{f.format(statistics.median(values))} {unit} ({f.format(min(values))}–{f.format(max(values))})"


def line(r: dict) -> list[str]:
    ours = spread(r["ours"], r["unit"])
    if not r["base"]:
        # No baseline: goal bounds the largest value (the smallest, when higher is better).
        met = r["goal"] is None or (max(r["ours"]) <= r["goal"] if r["lower"] else min(r["ours"]) >= r["goal"])
        return [r["what"], ours, "—", "—", r["target"], "met" if met else "missed"]
    ratio = statistics.median(r["ours"]) / statistics.median(r["base"])
    met = r["goal"] is None or (ratio <= r["goal"] if r["lower"] else ratio >= r["goal"])
    return [r["what"], ours, f"{r['base_name']}: {spread(r['base'], r['unit'])}", f"{ratio:.3g}×", r["target"],
            "" if r["goal"] is None else "met" if met else "missed"]


def main() -> None:
    files = sorted(ROWS.glob("*.json"), key=lambda p: (ORDER.index(p.stem) if p.stem in ORDER else 99, p.stem))
    header = ["What", "drellum: median (min–max)", "baseline: median (min–max)", "ratio", "target", ""]
    rows = [r for path in files for r in json.loads(path.read_text())]
    lines = [line(r) for r in rows]
    notes = [f"- {r['what']}: {r['note']}" for r in rows if r.get("note")]
    scripts = sorted(p.stem for p in (ROOT / "bench").glob("*.py") if p.stem not in ("common", "report"))
    missing = [name for name in scripts if not (ROWS / f"{name}.json").exists()]
    if missing:
        notes.append("- No rows from " + ", ".join(f"bench/{name}.py" for name in missing)
                     + " (not run, or it failed)")
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    table += ["| " + " | ".join(cells) + " |" for cells in lines]
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cpu = cpu_model()
    text = "\n".join([
        "# Benchmark results", "",
        f"`./run bench`, {when}, {cpu} ({cache_sizes()}; {os.cpu_count()} cores), Python "
        f"{platform.python_version()}. Ratios are drellum's median over "
        "the baseline's median, both measured in the same run; times per operation, rates per second.", "",
        *table, "", *notes, *([""] if notes else [])])
    print(text)
    (ROOT / "bench" / "results.md").write_text(text)


if __name__ == "__main__":
    main()
