"""The benchmarks' C and C++ programs build as ./run bench builds them: the C baselines against
the installed toxcore, the colour program from the module's own sources and generated headers."""
from __future__ import annotations

import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"

# ./run bench builds with the project's own venv and no sanitizer runtime preloaded (which the
# compilers would otherwise run under); other suites (--sanitize, --python, --distro) leave it.
pytestmark = pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")) or Path(sys.prefix) != ROOT / ".venv",
                                reason="the benchmarks build only with the project's own venv, uninstrumented")


@pytest.fixture(scope="module")
def bench_module():
    sys.path.insert(0, str(BENCH))
    try:
        yield importlib.import_module
    finally:
        sys.path.remove(str(BENCH))


@pytest.mark.parametrize("program", ["messages", "file_transfer", "instances", "colour"])
def test_benchmark_program_builds(bench_module, program):
    if program == "colour":
        target = Path(bench_module("colour").build())
    else:
        target = bench_module("common").build_c(program)
    assert target.is_file() and os.access(target, os.X_OK), f"{target} was not built"



def test_the_stream_trace_notes_what_it_wraps(bench_module):
    """bench/threads.py --trace preloads its shim: a process that preloads it has its sleeps noted."""
    threads = bench_module("threads")
    shim = threads.trace_shim()
    program = ("import sys, time\n"
               f"sys.path.insert(0, {str(BENCH)!r})\n"
               "import threads\n"
               f"trace = threads.Trace({str(shim)!r})\n"
               "time.sleep(0.01)\n"
               "n = trace.shim.trace_take(trace.buffer, len(trace.buffer))\n"
               "for e in trace.buffer[:n]:\n"
               "    print(e.kind, e.end - e.start)\n")
    out = subprocess.run([sys.executable, "-c", program], env={**os.environ, "LD_PRELOAD": str(shim)},
                         capture_output=True, text=True, check=True, timeout=60).stdout
    events = [line.split() for line in out.splitlines()]
    assert any(int(kind) == threads.Trace.SLEEP and float(took) >= 0.01 for kind, took in events), out
