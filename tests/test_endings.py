"""Ending what an event is about from inside its handler: each (event, method) case of the
table runs in its own child process (tests/ending_case.py), all at once, with two fresh
nodes that are friends and in the call, conference or transfer the event needs."""
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import PORTS

CASES = {
    "audio_frame": ["call_cancel", "friend_delete", "kill", "drop_av", "gc", "system_exit", "drop_all"],
    "video_frame": ["call_cancel", "kill", "drop_av", "system_exit"],
    "call": ["call_cancel", "friend_delete", "kill", "drop_av", "drop_all"],
    "call_state": ["call_cancel", "friend_delete", "kill"],
    "call_ended_by_friend_delete": ["drop_av", "drop_all"],
    "group_audio": ["conference_delete", "av_disable", "friend_delete", "kill", "drop_av", "gc", "system_exit",
                    "drop_all"],
    "friend_message": ["friend_delete", "kill", "drop_all"],
    "conference_message": ["conference_delete", "friend_delete", "kill"],
    "peer_list_changed": ["conference_delete", "kill"],
    "file_recv": ["file_cancel", "friend_delete", "kill"],
    "file_recv_chunk": ["file_cancel", "friend_delete", "kill"],
    "file_chunk_request": ["file_cancel", "friend_delete", "kill"],
}
TABLE = [(event, method) for event, methods in CASES.items() for method in methods]
SCRIPT = Path(__file__).resolve().parent / "ending_case.py"
TIMEOUT = 300  # for the whole table


@pytest.fixture(scope="module")
def outcomes(bootstrapd, tmp_path_factory):
    """Starts every case at once; each reports its result and keeps its nodes running until
    all have (nodes that vanish slow the others' onion down), then all are stopped. Their
    (exit code, output) by case."""
    logs = tmp_path_factory.mktemp("endings")
    running = {}
    for event, method in TABLE:
        log = open(logs / f"{event}-{method}.log", "w+")
        argv = [sys.executable, "-u", str(SCRIPT), event, method, "--host", bootstrapd.host,
                "--port", str(bootstrapd.port), "--tcp-port", str(bootstrapd.tcp_port), "--key",
                bootstrapd.public_key, "--ports", *(str(PORTS.take()) for _ in range(8))]
        running[event, method] = (subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                                   stdin=subprocess.PIPE), log)

    def reported(proc, log):
        log.seek(0)
        return proc.poll() is not None or "RESULT " in log.read()

    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline and not all(reported(*run) for run in running.values()):
        time.sleep(0.2)
    results = {}
    for case, (proc, log) in running.items():
        proc.stdin.close()
        try:
            code = proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = f"killed, still running after {TIMEOUT} s"
        log.seek(0)
        results[case] = (code, log.read())
        log.close()
    return results


@pytest.mark.parametrize("event, method", TABLE, ids=[f"{e}-{m}" for e, m in TABLE])
def test_ending_from_a_handler(outcomes, event, method):
    code, output = outcomes[event, method]
    assert code == 0, f"{event} x {method}: exit {code}\n{output[-4000:]}"
