"""Daemon threads inside a call that lets go of the interpreter lock when the program ends:
the interpreter ends them as they ask for the lock back, and the process still exits normally."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import PORTS

ROOT = Path(__file__).resolve().parent.parent
RUNS = 20

PRELUDE = """
import sys, threading, time
sys.path.insert(0, {root!r})
import drellum
from localnet import Options

started = threading.Barrier({threads} + 1)

class Lingering:
    # Runs while the interpreter finalizes, letting go of the lock: the daemon threads that
    # return from their calls meanwhile are ended as they ask for it back.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)

lingering = Lingering()

def daemon(fn):
    def loop():
        started.wait()
        while True:
            try:
                fn()
            except drellum.OperationFailedError:
                pass
    threading.Thread(target=loop, daemon=True).start()
"""

FRAME = """
tox = drellum.Tox(Options.on_port({port}))
av = drellum.ToxAV(tox)
frame = bytes(1280 * 720 * 3)
send = lambda: av.video_send_frame(0, 1280, 720, frame)  # converted, then refused: no call
"""

# (id, threads, set-up, what daemon thread i repeats)
CASES = [
    ("video_send_frame", 3, FRAME, "send"),
    ("pass_encrypt", 12, "", "lambda: drellum.pass_encrypt(b'profile', 'passphrase')"),
    ("PassKey derivation", 12, "", "lambda: drellum.PassKey('passphrase')"),
    # One thread converts frames; the others wait for the Tox that it holds meanwhile.
    ("waiting for a busy instance", 4, FRAME, "send if i == 0 else tox.self_get_nospam"),
]


def script(threads, setup, repeat, port):
    body = PRELUDE.format(root=str(ROOT), threads=threads) + setup.format(port=port)
    body += f"for i in range({threads}):\n    daemon({repeat})\n"
    body += "started.wait()\ntime.sleep(0.05)\nprint('exiting', flush=True)\n"
    return textwrap.dedent(body)


@pytest.mark.parametrize("threads, setup, repeat", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_program_ends_while_daemon_threads_are_inside(threads, setup, repeat):
    procs = [subprocess.Popen([sys.executable, "-c", script(threads, setup, repeat, PORTS.take())],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
             for _ in range(RUNS)]
    failed = []
    for proc in procs:
        try:
            out, _ = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            failed.append(f"did not exit within 120 s: {out}")
            continue
        if proc.returncode != 0 or "exiting" not in out:
            failed.append(f"exit status {proc.returncode}: {out.strip()[-300:]}")
    assert not failed, f"{len(failed)} of {RUNS} runs failed:\n" + "\n".join(failed)
