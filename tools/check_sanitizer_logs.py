"""Reads the sanitizer reports that a `./run test --sanitize` run left in a directory (one file
per process) and fails on any error report and on any leak that the module made.

A leak is the module's when its allocation stack passes through the module, whether it is
direct or indirect (only reachable from other leaked blocks: a leaked toxcore instance is a
cycle of those). Leaks whose stacks show only the interpreter or other libraries are counted
but do not fail."""
from __future__ import annotations

import re
import sys
from pathlib import Path

OURS = re.compile(r"drellum\.cpython|/(?:core|av|module)/[\w.]+\.[ch]pp:")
LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte", re.M)


def leaks(report: str) -> list[tuple[int, str]]:
    """(bytes, stack) of each leak block of a LeakSanitizer report."""
    starts = [m.start() for m in LEAK.finditer(report)]
    blocks = [report[a:b] for a, b in zip(starts, starts[1:] + [report.find("SUMMARY:", starts[-1])])] \
        if starts else []
    return [(int(m.group(2)), block) for block in blocks if (m := LEAK.match(block))]


def main(directory: str) -> int:
    files = sorted(Path(directory).glob("*"))
    errors, module_leaks, other_bytes = [], [], 0
    for path in files:
        text = path.read_text(errors="replace")
        for report in re.split(r"(?m)^=+\n(?==+\d+=+ERROR:)", text):
            if "ERROR: LeakSanitizer" in report:
                for size, stack in leaks(report):
                    if OURS.search(stack):
                        module_leaks.append(f"{path.name}: {stack.strip()}")
                    else:
                        other_bytes += size
            elif "ERROR:" in report or "runtime error:" in report:
                errors.append(f"{path.name}:\n{report.strip()}")
    for item in errors + module_leaks[:10]:
        print(item, end="\n\n")
    if len(module_leaks) > 10:
        print(f"... and {len(module_leaks) - 10} more leak(s) from the module\n")
    print(f"sanitizer reports: {len(files)} file(s), {len(errors)} error(s), {len(module_leaks)} leak(s) "
          f"from the module; {other_bytes} byte(s) leaked elsewhere (interpreter or libraries alone)")
    return 1 if errors or module_leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
