"""The project's fixtures: the test kit's (drellum_testing, loaded as a pytest plugin) under the
names the tests use, and a few of the project's own."""
import sys

import pytest

import drellum
import localnet
from drellum_testing import isolation
from drellum_testing.network import PORTS, Options


def pytest_configure(config):
    # The project's own suite never skips for want of isolation: it fails.
    state = isolation.status()
    if state is None or not state.confined:
        reason = state.reason if state is not None else "the drellum_testing plugin did not run"
        pytest.exit(f"toxcore broadcasts on every interface: the tests need a private network namespace with only "
                    f"loopback, which the test kit could not make ({reason})", returncode=2)


def fresh_options(**kw):
    """Options on a never-used UDP port, outside toxcore's default range."""
    return Options.fresh(**kw)


@pytest.fixture(scope="session")
def ports(tox_ports):
    return tox_ports


@pytest.fixture
def options():
    return fresh_options()


@pytest.fixture
def tox(options):
    node = drellum.Tox(options)
    yield node
    try:
        node.kill()
    except drellum.OperationFailedError:
        pass


@pytest.fixture(scope="session")
def bootstrapd(tox_bootstrap):
    return tox_bootstrap


@pytest.fixture(scope="session")
def network(tox_network):
    return tox_network


@pytest.fixture(scope="session")
def pair(tox_session_pair):
    """Two friends connected over the local network, shared by the whole run."""
    return tox_session_pair


@pytest.fixture
def connected(tox_pair):
    """The shared pair with its event records cleared for this test."""
    return tox_pair


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    return seen


@pytest.fixture(scope="session")
def trio(tox_session_trio):
    return tox_session_trio


@pytest.fixture
def three(tox_trio):
    """The trio with carol's records cleared too, all of its friends connected."""
    return tox_trio


# --- examples ---

class Example:
    """An example program running as a subprocess (in this namespace), its output collected."""

    def __init__(self, argv, cwd):
        import subprocess
        import threading

        self.argv = argv
        self.lines = []
        self.proc = subprocess.Popen([sys.executable, "-u", *argv], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    @property
    def output(self):
        return "\n".join(self.lines)

    def wait_for(self, pattern, what, step=None, timeout=60.0):
        """Wait (calling ``step`` meanwhile) for an output line matching ``pattern``; its match."""
        import re

        found = []

        def seen():
            if not found:
                found.extend(m for m in map(re.compile(pattern).search, list(self.lines)) if m)
            if not found and self.proc.poll() is not None:
                self._reader.join(5)
                raise AssertionError(f"{self.argv[0]} exited with {self.proc.returncode} before {what}:\n"
                                     f"{self.output}")
            return bool(found)

        try:
            localnet.wait_until(seen, timeout, what, step=step, interval=0.005)
        except localnet.WaitTimeout as e:
            raise AssertionError(f"{e}; {self.argv[0]} printed:\n{self.output}") from None
        return found[0]

    def stop(self, timeout=15.0, terminate=True):
        """SIGTERM, as a service manager would stop it (or just wait); the exit code."""
        if terminate and self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout)
        except Exception:
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError(f"{self.argv[0]} did not stop within {timeout:.0f} s:\n{self.output}")
        self._reader.join(5)
        return self.proc.returncode


@pytest.fixture
def run_example(bootstrapd, tmp_path):
    """Starts examples/NAME with the session bootstrap node, a fresh port and ``args``."""
    from pathlib import Path

    examples = Path(__file__).resolve().parent.parent / "examples"
    started = []

    def start(name, *args):
        bs = bootstrapd
        argv = [str(examples / name), "--node", bs.host, str(bs.port), bs.public_key,
                "--relay", bs.host, str(bs.tcp_port), bs.public_key, "--port", str(PORTS.take()), *map(str, args)]
        started.append(Example(argv, tmp_path))
        return started[-1]

    yield start
    for example in started:
        example.stop()


# --- AV ---

from drellum import ToxAV  # noqa: E402
from drellum_testing.network import AV_CALL_EVENTS, AV_FRAME_EVENTS, AVNode, AVPair  # noqa: E402,F401


@pytest.fixture(scope="session")
def av_pair(toxav_session_pair):
    return toxav_session_pair


@pytest.fixture
def av(toxav_pair):
    """The AV pair, connected, with its records cleared and no call running."""
    return toxav_pair


@pytest.fixture
def in_call(av):
    """a has called b with audio and video and b has answered: both ends are sending."""
    assert av.a.call(av.a_friend, 48, 2000) is True
    av.wait(lambda: av.b.of("on_call"), "b to see a's call", timeout=60)
    assert av.b.answer(av.b_friend, 48, 2000) is True
    full = (ToxAV.FRIEND_CALL_STATE_SENDING_A | ToxAV.FRIEND_CALL_STATE_SENDING_V
            | ToxAV.FRIEND_CALL_STATE_ACCEPTING_A | ToxAV.FRIEND_CALL_STATE_ACCEPTING_V)
    av.wait(lambda: (av.a_friend, full) in av.a.of("on_call_state"), "a to see b answer", timeout=60)
    av.clear()
    return av
