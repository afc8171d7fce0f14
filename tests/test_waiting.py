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
