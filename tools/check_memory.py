"""Runs tools/memory_session.py under valgrind memcheck (with a suppression file for the
interpreter only) and summarises: invalid reads and writes and uses of uninitialised values
anywhere, and memory definitely lost from the module's or its libraries' frames."""
from __future__ import annotations

import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
OURS = re.compile(r"drellum|libtoxcore|libvpx|libopus")


def main() -> int:
    log = Path(tempfile.mkdtemp(prefix="drellum-memcheck-")) / "memcheck.log"
    cmd = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
           f"--suppressions={HERE / 'valgrind-python.supp'}",
           "--num-callers=30", f"--log-file={log}", sys.executable, str(HERE / "memory_session.py")]
    env = {"PYTHONMALLOC": "malloc", "PATH": "/usr/bin:/bin", "PYTHONPATH": str(HERE.parent)}
    session = subprocess.run(cmd, env=env, timeout=3600)
    text = log.read_text(errors="replace")
    blocks = re.split(r"\n==\d+== \n", text)
    invalid = [b for b in blocks if re.search(r"Invalid (read|write)|uninitialised|Invalid free", b)]
    lost = [b for b in blocks if "definitely lost" in b and OURS.search(b)]
    summary = re.findall(r"(ERROR SUMMARY: .*|definitely lost: .*|indirectly lost: .*)", text)
    print("\n".join(dict.fromkeys(summary)))
    print(f"invalid accesses or uses of uninitialised values: {len(invalid)}")
    print(f"definitely lost from the module's or its libraries' frames: {len(lost)}")
    for block in (invalid + lost)[:5]:
        print(block[:3000])
    print(f"full log: {log}")
    return 0 if session.returncode == 0 and not invalid and not lost else 1


if __name__ == "__main__":
    sys.exit(main())
