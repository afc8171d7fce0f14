"""Two friends that call each other at the same moment, then hang up (tests/glare_case.py):
several runs at once, each in a child process with fresh friends (a third one in a call with
one of them in the "other call" runs), so that a crash inside toxcore fails its run instead of
the suite."""
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import PORTS

SCRIPT = Path(__file__).resolve().parent / "glare_case.py"
RUNS = [("plain", 0), ("plain", 1), ("plain", 2), ("other call", 0), ("other call", 1)]
TIMEOUT = 480  # for all runs


@pytest.fixture(scope="module")
def outcomes(bootstrapd, tmp_path_factory):
    """(exit status, output) of each run, all started at once."""
    logs = tmp_path_factory.mktemp("glare")
    running = []
    for mode, run in RUNS:
        log = open(logs / f"{mode.replace(' ', '-')}-{run}.log", "w+")
        argv = [sys.executable, "-u", str(SCRIPT), "--host", bootstrapd.host, "--port", str(bootstrapd.port),
                "--tcp-port", str(bootstrapd.tcp_port), "--key", bootstrapd.public_key,
                "--ports", *(str(PORTS.take()) for _ in range(9))]
        if mode == "other call":
            argv.append("--other-call")
        running.append((subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL), log))
    deadline = time.monotonic() + TIMEOUT
    results = {}
    for (proc, log), case in zip(running, RUNS):
        try:
            code = proc.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = f"killed, still running after {TIMEOUT} s"
        log.seek(0)
        results[case] = (code, log.read())
        log.close()
    return results


@pytest.mark.parametrize("mode, run", RUNS, ids=[f"{mode.replace(' ', '_')}-{run}" for mode, run in RUNS])
def test_calling_each_other_at_once_then_hanging_up(outcomes, mode, run):
    code, output = outcomes[mode, run]
    assert code == 0, f"{mode} run {run + 1}: exit {code}\n{output[-4000:]}"
