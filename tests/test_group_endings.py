"""Ending a new group chat, or adding one, from inside its own events' handlers: each (event,
method) case runs in its own child process (tests/group_ending_case.py), several at once, with
two fresh nodes in a group that one founded and the other joined by its chat id."""
import subprocess
import sys
import time
from pathlib import Path

import pytest

import drellum
from conftest import PORTS

pytestmark = pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19),
                                reason="group chats need toxcore 0.2.19 or later")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from group_ending_case import METHODS, TRIGGERS  # noqa: E402

TABLE = [(event, method) for event in TRIGGERS for method in METHODS]
SCRIPT = Path(__file__).resolve().parent / "group_ending_case.py"
TIMEOUT = 1200  # for the whole table
AT_ONCE = 8  # cases running together: many new nodes at once slow each one's join down


@pytest.fixture(scope="module")
def outcomes(bootstrapd, tmp_path_factory):
    """Runs the cases, AT_ONCE at a time, each that could not set up once more; their (exit
    code, output) by case."""
    logs = tmp_path_factory.mktemp("group-endings")
    waiting = list(TABLE)
    running = {}
    results = {}
    retried = set()
    deadline = time.monotonic() + TIMEOUT
    while (waiting or running) and time.monotonic() < deadline:
        while waiting and len(running) < AT_ONCE:
            event, method = waiting.pop(0)
            log = open(logs / f"{event}-{method}{'-again' if (event, method) in retried else ''}.log", "w+")
            argv = [sys.executable, "-u", str(SCRIPT), event, method, "--host", bootstrapd.host,
                    "--port", str(bootstrapd.port), "--tcp-port", str(bootstrapd.tcp_port), "--key",
                    bootstrapd.public_key, "--ports", str(PORTS.take()), str(PORTS.take())]
            running[event, method] = (subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                                       stdin=subprocess.DEVNULL), log)
        for case, (proc, log) in list(running.items()):
            if proc.poll() is not None:
                log.seek(0)
                results[case] = (proc.returncode, log.read())
                log.close()
                del running[case]
                # Not set up (the network was too slow for it): once more, at the end.
                if proc.returncode == 2 and case not in retried:
                    retried.add(case)
                    waiting.append(case)
        time.sleep(0.2)
    for case, (proc, log) in running.items():
        proc.kill()
        proc.wait()
        log.seek(0)
        results[case] = (f"killed, still running after {TIMEOUT} s", log.read())
        log.close()
    for case in waiting:
        results[case] = (f"not started within {TIMEOUT} s", "")
    return results


@pytest.mark.parametrize("event, method", TABLE, ids=[f"{e}-{m}" for e, m in TABLE])
def test_group_method_from_its_handler(outcomes, event, method):
    code, output = outcomes[event, method]
    assert code == 0, f"on_group_{event} x {method}: exit {code}\n{output[-4000:]}"
