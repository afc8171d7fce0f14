import sys
import time

import pytest

import drellum
import localnet
from localnet import Bootstrapd, Options, PortPool, befriend


def pytest_configure(config):
    if not localnet.only_loopback():
        pytest.exit("toxcore broadcasts on every interface: run the tests through ./run test, "
                    "which gives them a private network namespace with only loopback", returncode=2)


PORTS = PortPool()


@pytest.fixture(scope="session")
def ports():
    return PORTS


def fresh_options(**kw):
    """Options on a never-used UDP port, outside toxcore's default range."""
    return Options.on_port(PORTS.take(), **kw)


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
def bootstrapd():
    with Bootstrapd(PORTS.take(), PORTS.take()) as node:
        yield node


class Network:
    """Makes nodes joined to the session's bootstrap node, and kills them at the end."""

    def __init__(self, bootstrapd):
        self.bootstrapd = bootstrapd
        self.nodes = []
        self.kept = []  # (a, b's number on a, b, a's number on b): the session's friendships
        self.used = {}  # node: when a test last finished iterating it

    def keep(self, a, a_friend, b, b_friend):
        """Have reconnect() bring the friendship of a and b back before each use."""
        self.kept.append((a, a_friend, b, b_friend))

    def done_with(self, *nodes):
        now = time.monotonic()
        self.used.update((node, now) for node in nodes)

    def reconnect(self, timeout=120.0, idle=5.0, settle=2.0):
        """Iterates every node of the kept friendships until each is connected again: nodes
        that nothing iterated for a while (a long test without network) lose their friends,
        and a loaded machine makes reconnecting slow. Such a node still counts its friends
        online until toxcore, iterated again, notices the silence: it is iterated for
        ``settle`` s first."""
        nodes = list(dict.fromkeys(node for a, _, b, _ in self.kept for node in (a, b)))

        def step():
            for node in nodes:
                node.iterate()
            time.sleep(0.002)

        def down():
            return [f"{a.name}-{b.name}" for a, fa, b, fb in self.kept if fa not in a.online or fb not in b.online]

        now = time.monotonic()
        if any(now - self.used.get(node, now) > idle for node in nodes):
            while time.monotonic() < now + settle:
                step()
        deadline = time.monotonic() + timeout
        while down():
            if time.monotonic() > deadline:
                raise localnet.WaitTimeout(f"timed out after {timeout:.0f} s waiting for the session's friends "
                                           f"to reconnect: {', '.join(down())} still offline")
            step()
        self.done_with(*nodes)

    def node(self, name="node", cls=None, **kw):
        node = (cls or localnet.Node)(fresh_options(**kw), name)
        self.bootstrapd.join(node)
        self.nodes.append(node)
        return node

    def close(self):
        for node in self.nodes:
            try:
                node.kill()
            except drellum.OperationFailedError:
                pass


@pytest.fixture(scope="session")
def network(bootstrapd):
    net = Network(bootstrapd)
    yield net
    net.close()


class Pair:
    def __init__(self, a, b, a_friend, b_friend):
        self.a, self.b = a, b
        self.a_friend = a_friend  # b's friend number on a
        self.b_friend = b_friend  # a's friend number on b

    def iterate(self):
        self.a.iterate()
        self.b.iterate()

    def wait(self, pred, what, timeout=30.0):
        localnet.wait_until(pred, timeout, what, step=self.iterate, interval=0.002)

    def wait_collecting(self, pred, what, timeout=30.0, errors=Exception):
        """Like wait, but collects what b.iterate() raises (of type ``errors``) and returns it.
        With ``pred`` None, waits for the first such exception."""
        raised = []

        def step():
            self.a.iterate()
            try:
                self.b.iterate()
            except errors as e:
                raised.append(e)

        localnet.wait_until(pred or (lambda: raised), timeout, what, step=step, interval=0.002)
        return raised


@pytest.fixture(scope="session")
def pair(network):
    """Two friends connected over the local network, shared by the whole run."""
    a = network.node("alice")
    b = network.node("bob")
    a_friend, b_friend = befriend(a, b)
    network.keep(a, a_friend, b, b_friend)
    return Pair(a, b, a_friend, b_friend)


@pytest.fixture
def connected(pair, network):
    """The shared pair with its event records cleared for this test."""
    for node in (pair.a, pair.b):
        node.events.clear()
        node.handlers.clear()
    # Tests that do not iterate the session's nodes let their friend connections time out.
    network.reconnect()
    yield pair
    for node in (pair.a, pair.b):
        node.handlers.clear()
    # Drain what this test left in flight so the next one starts clean.
    for _ in range(20):
        pair.iterate()
    network.done_with(pair.a, pair.b)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    return seen


# --- conferences and files ---

class Trio(Pair):
    """The shared pair and a third node, carol, a friend of a's only."""

    def __init__(self, pair, c, a_carol, carol_a):
        super().__init__(pair.a, pair.b, pair.a_friend, pair.b_friend)
        self.c = c
        self.a_carol = a_carol  # carol's friend number on a
        self.carol_a = carol_a  # a's friend number on carol

    def iterate(self):
        super().iterate()
        self.c.iterate()


@pytest.fixture(scope="session")
def trio(pair, network):
    carol = network.node("carol")
    a = pair.a
    # Like befriend(), but b keeps iterating so that the pair stays connected meanwhile.
    a_carol = a.friend_add(carol.self_get_address(), "hi carol")
    step = lambda: (a.iterate(), pair.b.iterate(), carol.iterate())
    localnet.wait_until(lambda: carol.requests, 60, "carol to get a's friend request", step=step, interval=0.002)
    carol_a = carol.friend_add_norequest(carol.requests[-1][0])
    localnet.wait_until(lambda: a_carol in a.online and carol_a in carol.online, 60, "a and carol to connect",
                        step=step, interval=0.002)
    network.keep(a, a_carol, carol, carol_a)
    return Trio(pair, carol, a_carol, carol_a)


@pytest.fixture
def three(trio, network, connected):
    """The trio with carol's records cleared too, all of its friends connected."""
    trio.c.handlers.clear()
    network.reconnect()
    for node in (trio.a, trio.b, trio.c):
        node.events.clear()
    yield trio
    trio.c.handlers.clear()
    for _ in range(20):
        trio.iterate()
    network.done_with(trio.c)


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

AVNode = localnet.AVNode


class AVPair:
    """The shared pair with a ToxAV on each side (only one toxav instance per toxcore
    instance can exist, so these two are made once per session)."""

    def __init__(self, pair, a, b):
        self.pair = pair
        self.a, self.b = a, b  # ToxAV on pair.a and pair.b
        self.a_friend, self.b_friend = pair.a_friend, pair.b_friend

    def iterate(self):
        self.pair.a.iterate()
        self.pair.b.iterate()
        self.a.iterate()
        self.b.iterate()

    def wait(self, pred, what, timeout=30.0, step=None):
        localnet.wait_until(pred, timeout, what, step=step or self.iterate, interval=0.002)

    def spin(self, seconds):
        """Iterate everything for a while (for what must not happen)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.iterate()
            time.sleep(0.002)

    def clear(self):
        for av in (self.a, self.b):
            av.events.clear()
            av.handlers.clear()

    def hang_up(self):
        """End any call between the two from one side and wait until the other has seen it
        end. toxav takes a call message that arrives after its call ended (a hang-up from
        both sides, a capability change still in flight) as an error that breaks the next
        call between the two: let messages settle before and after."""
        self.spin(0.3)
        ended = (ToxAV.FRIEND_CALL_STATE_FINISHED, ToxAV.FRIEND_CALL_STATE_ERROR)
        for av, friend, other, other_friend in ((self.a, self.a_friend, self.b, self.b_friend),
                                                (self.b, self.b_friend, self.a, self.a_friend)):
            other.events.clear()
            try:
                av.call_control(friend, ToxAV.CALL_CONTROL_CANCEL)
            except drellum.OperationFailedError:
                continue
            self.wait(lambda: any(f == other_friend and s in ended for f, s in other.of("on_call_state")),
                      "the friend to see the call end", timeout=15)
            break
        other.handlers.clear()
        self.spin(0.3)


@pytest.fixture(scope="session")
def av_pair(pair):
    return AVPair(pair, AVNode(pair.a), AVNode(pair.b))


@pytest.fixture
def av(av_pair, connected):
    """The AV pair, connected, with its records cleared and no call running."""
    av_pair.clear()
    yield av_pair
    av_pair.clear()
    av_pair.hang_up()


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
