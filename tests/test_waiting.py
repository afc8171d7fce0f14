"""What a thread finds after waiting its turn at a busy instance: the instance may have ended
meanwhile. Each case runs in a child process, since the fault it guards against is a crash."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import PORTS

ROOT = Path(__file__).resolve().parent.parent


def run_child(body, timeout=180):
    """Runs ``body`` in a child interpreter (drellum and localnet importable); its output."""
    code = f"import sys\nsys.path.insert(0, {str(ROOT)!r})\n" + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, f"child exited with {proc.returncode}:\n{proc.stdout}{proc.stderr}"
    return proc.stdout


ATTEMPTS = 40
AV_ENDED_WHILE_WAITING = """
import threading, time
import drellum
from localnet import Options

tox = drellum.Tox(Options.on_port({port}))
av = drellum.ToxAV(tox)
frame = bytes(640 * 480 * 3)
refused = 0

def end():
    {end}

for attempt in range({attempts}):
    stop = threading.Event()

    def hold():  # keeps the Tox busy, without the interpreter lock, most of the time
        while not stop.is_set():
            try:
                av.video_send_frame(0, 640, 480, frame)
            except drellum.OperationFailedError:
                pass  # no call; or no instance any more
            time.sleep(0.0005)  # lets the waiting threads have their turn

    def use():  # waits for the Tox, finds the instance ended by end() on the main thread
        global refused
        while not stop.is_set():
            try:
                av.iteration_interval()
            except drellum.OperationFailedError as e:
                assert "no toxav instance" in str(e), e
                refused += 1
                return

    threads = [threading.Thread(target=f) for f in (hold, hold, use)]
    for t in threads:
        t.start()
    time.sleep(0.01)
    end()
    time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join(60)
        assert not t.is_alive(), "a thread did not finish"
    av.__init__(tox)
print("refused", refused)
"""

ENDINGS = {
    "Tox re-initialised": "tox.__init__(Options.on_port({port}))",
    "ToxAV re-initialisation failing": "try:\n        av.__init__(None)\n    except TypeError:\n        pass",
}


@pytest.mark.parametrize("ending", ENDINGS, ids=list(ENDINGS))
def test_av_method_waiting_for_its_tox_finds_the_instance_ended(ending):
    port = PORTS.take()
    out = run_child(AV_ENDED_WHILE_WAITING.format(port=port, attempts=ATTEMPTS,
                                                  end=ENDINGS[ending].format(port=port)))
    assert out.startswith("refused ") and int(out.split()[1]) > 0, out


FORKS = 20
FORKED_WHILE_IN_USE = """
import os, threading, time
import drellum
from localnet import Options

tox = drellum.Tox(Options.on_port({port}))
av = drellum.ToxAV(tox)
frame = bytes(1280 * 720 * 3)

def hold():  # inside a call of the Tox, without the interpreter lock, most of the time
    while True:
        try:
            av.video_send_frame(0, 1280, 720, frame)
        except drellum.OperationFailedError:
            pass

threading.Thread(target=hold, daemon=True).start()
outcomes = []
for _ in range({forks}):
    time.sleep(0.003)
    pid = os.fork()
    if pid == 0:
        try:
            tox.self_get_nospam()
            av.iteration_interval()
            code = 10  # the instance was free at the fork: usable
        except drellum.OperationFailedError as e:
            code = 11 if "in use by another thread when this process was forked" in str(e) else 12
        os._exit(code)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            outcomes.append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
            break
        time.sleep(0.01)
    if outcomes[-1] == "hung":
        break
print(*outcomes)
"""


def test_forked_child_refuses_an_instance_another_thread_was_using():
    """A child forked while another thread is inside a call of the Tox has no such thread: its
    first call on the instance is refused at once instead of waiting forever (an instance that
    was free at the fork works as usual)."""
    out = run_child(FORKED_WHILE_IN_USE.format(port=PORTS.take(), forks=FORKS))
    outcomes = out.split()
    assert len(outcomes) == FORKS and set(outcomes) <= {"10", "11"}, out
    assert "11" in outcomes, f"no fork found the instance in use: {out}"
