"""Bad input never crashes the process: fuzzing batches in child processes, and corrupted save data."""
import random
import subprocess
import sys
from pathlib import Path

import pytest

from drellum import OperationFailedError, Tox
from conftest import fresh_options

HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize("batch", range(4))
def test_methods_survive_bad_arguments(tmp_path, ports, batch):
    log = tmp_path / "calls.log"
    first = ports.take()
    for _ in range(7):
        ports.take()
    proc = subprocess.run([sys.executable, str(HERE / "fuzzing.py"), "--examples", "400", "--seed", str(batch),
                           "--log", str(log), "--first-port", str(first)],
                          capture_output=True, text=True, timeout=600)
    calls = log.read_text().splitlines() if log.exists() else []
    assert proc.returncode == 0 and calls[-1:] == ["done"], (
        f"fuzzing batch {batch} died with code {proc.returncode} in the call\n    "
        f"{calls[-1] if calls else '(none)'}\nstderr:\n{proc.stderr[-3000:]}")


def mutations(data: bytes, count: int, rng: random.Random):
    for _ in range(count):
        kind = rng.choice(["flip", "cut", "splice", "zero"])
        blob = bytearray(data)
        if kind == "flip":
            for _ in range(rng.randint(1, 8)):
                blob[rng.randrange(len(blob))] ^= 1 << rng.randrange(8)
        elif kind == "cut":
            del blob[rng.randrange(len(blob)):]
        elif kind == "splice":
            at = rng.randrange(len(blob))
            blob[at:at] = rng.randbytes(rng.randint(1, 64))
        else:
            at = rng.randrange(len(blob))
            blob[at:at + rng.randint(1, 32)] = bytes(32)[:len(blob[at:at + 32])]
        yield kind, bytes(blob)


def test_corrupted_save_data_is_refused_or_loaded(tox):
    friend = Tox(fresh_options())
    tox.friend_add(friend.self_get_address(), "hi")
    friend.kill()
    tox.self_set_name("name")
    tox.self_set_status_message("status")
    good = tox.get_savedata()
    rng = random.Random(7)
    outcomes = {"loaded": 0, "refused": 0}
    for kind, data in mutations(good, 150, rng):
        try:
            node = Tox(fresh_options(savedata_data=data))
        except OperationFailedError as e:
            assert str(e).startswith("failed to initialize toxcore: "), (kind, str(e))
            outcomes["refused"] += 1
        else:
            node.get_savedata()
            node.kill()
            outcomes["loaded"] += 1
    assert outcomes["refused"] > 0
