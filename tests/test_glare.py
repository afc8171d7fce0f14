"""Two friends that call each other at the same moment, then hang up (tests/glare_case.py):
several runs at once, each in a child process with fresh friends (a third one in a call with
one of them in the "other call" runs), so that a crash inside toxcore fails its run instead of
the suite."""
from pathlib import Path

import pytest

import children
from conftest import PORTS

SCRIPT = Path(__file__).resolve().parent / "glare_case.py"
RUNS = [("plain", 0), ("plain", 1), ("plain", 2), ("other call", 0), ("other call", 1)]
TIMEOUT = 480  # for all runs


@pytest.fixture(scope="module")
def outcomes(bootstrapd, tmp_path_factory):
    """(exit status, output) of each run, all started at once; each keeps its nodes running
    until all have reported (nodes that vanish slow the others' onion down: the plain runs end
    while the others' third friend is still connecting)."""
    return children.run(SCRIPT, RUNS, bootstrapd=bootstrapd, ports=PORTS, ports_each=9,
                        args=lambda case: ["--other-call"] if case[0] == "other call" else [],
                        logs=tmp_path_factory.mktemp("glare"), timeout=TIMEOUT, linger=True)


@pytest.mark.parametrize("mode, run", RUNS, ids=[f"{mode.replace(' ', '_')}-{run}" for mode, run in RUNS])
def test_calling_each_other_at_once_then_hanging_up(outcomes, mode, run):
    code, output = outcomes[mode, run]
    assert code == 0, f"{mode} run {run + 1}: exit {code}\n{output[-4000:]}"
