"""A private Tox network on loopback: a bootstrap node, options on fresh ports, nodes that record
their events, a session's friendships kept connected, and bounded waits."""
from __future__ import annotations

import itertools
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, Protocol, TypeVar, Union, cast, overload

import drellum
from drellum import ToxAV

__all__ = [
    "WaitTimeout", "wait_until", "iterate_until", "PortPool", "PORTS", "Options", "Bootstrapd", "BootstrapNode",
    "bootstrap_node", "befriend", "join_group", "only_loopback", "EVENTS", "GROUP_EVENTS", "recorder", "Recording", "recording",
    "join_by_invitation", "Node", "NodeFactory", "Waiter", "Network", "Pair", "Trio", "AVNode", "AVPair", "AV_CALL_EVENTS", "AV_FRAME_EVENTS", "AV_GROUP_EVENTS",
]


class WaitTimeout(AssertionError):
    """A bounded wait ran out; the message names what was waited for."""


class Iterated(Protocol):
    def iterate(self) -> None: ...


def wait_until(pred: Callable[[], object], timeout: float, what: str, step: Callable[[], object] | None = None,
               interval: float = 0.005) -> None:
    """Call ``step`` (if any) and poll ``pred`` until it is true; fail naming ``what`` after ``timeout`` s."""
    deadline = time.monotonic() + timeout
    while True:
        if step is not None:
            step()
        if pred():
            return
        if time.monotonic() > deadline:
            raise WaitTimeout(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def iterate_until(nodes: Iterable[Iterated], pred: Callable[[], object], timeout: float, what: str) -> None:
    """Iterate every node (Tox or ToxAV) until ``pred`` holds."""
    nodes = list(nodes)

    def step() -> None:
        for node in nodes:
            node.iterate()

    wait_until(pred, timeout, what, step=step, interval=0.002)


class PortPool:
    """Hands out never-reused ports: a bootstrap node that saw an older identity on a port keeps
    a new one there from its friends for a long while. toxcore's default range 33445-33545 is
    left to the default instance that every Tox construction makes first."""

    def __init__(self, first: int = 34000, last: int = 60000) -> None:
        self._next = itertools.count(first)
        self._last = last

    def take(self) -> int:
        port = next(self._next)
        if port > self._last:
            raise RuntimeError("port pool exhausted")
        return port


# The one pool of this process: the fixtures and a test's own nodes take from it alike.
PORTS = PortPool()


@dataclass
class Options:
    """The options object that Tox(options) reads: the nine attributes, and LAN discovery off
    (the namespace with only loopback stays the rule: toxcore's default instance has it on)."""
    savedata_data: bytes = b""
    proxy_host: str = ""
    proxy_port: int = 0
    proxy_type: int = 0
    ipv6_enabled: bool = False
    udp_enabled: bool = True
    start_port: int = 0
    end_port: int = 0
    tcp_port: int = 0
    local_discovery_enabled: bool = False

    @classmethod
    def on_port(cls, port: int, **kw: Any) -> Options:
        return cls(**{"start_port": port, "end_port": port, **kw})

    @classmethod
    def fresh(cls, **kw: Any) -> Options:
        """Options on a never-used UDP port of the process's pool."""
        return cls.on_port(PORTS.take(), **kw)


class Joinable(Protocol):
    def bootstrap(self, host: str, port: int, public_key: str, /) -> None: ...
    def add_tcp_relay(self, host: str, port: int, public_key: str, /) -> None: ...


class _BootstrapBase:
    host: str
    port: int
    tcp_port: int
    public_key: str
    kind: str

    def join(self, node: Joinable) -> None:
        """Make ``node`` enter the network through this bootstrap node (DHT and TCP relay)."""
        node.bootstrap(self.host, self.port, self.public_key)
        node.add_tcp_relay(self.host, self.tcp_port, self.public_key)


class Bootstrapd(_BootstrapBase):
    """A tox-bootstrapd process on ``host`` (UDP ``port``, TCP relay ``tcp_port``), run in network
    namespace ``netns`` if given (with ``ip netns exec``)."""
    kind = "tox-bootstrapd"

    def __init__(self, port: int, tcp_port: int, host: str = "127.0.0.1", netns: str | None = None) -> None:
        self.host = host
        self.netns = netns
        self.port = port
        self.tcp_port = tcp_port
        self.public_key = ""
        self._dir = Path(tempfile.mkdtemp(prefix="drellum-bootstrapd-"))
        self._proc: subprocess.Popen[bytes] | None = None
        self._log: Any = None

    @staticmethod
    def available() -> bool:
        return shutil.which("tox-bootstrapd") is not None or os.access("/usr/bin/tox-bootstrapd", os.X_OK)

    def start(self, timeout: float = 15.0) -> Bootstrapd:
        exe = shutil.which("tox-bootstrapd") or "/usr/bin/tox-bootstrapd"
        conf = self._dir / "bs.conf"
        keys = self._dir / "bs.keys"
        conf.write_text(
            f'port = {self.port}\n'
            f'keys_file_path = "{keys}"\n'
            f'pid_file_path = "{self._dir / "bs.pid"}"\n'
            'enable_ipv6 = false\n'
            'enable_ipv4_fallback = true\n'
            'enable_lan_discovery = false\n'
            'enable_tcp_relay = true\n'
            f'tcp_relay_ports = [{self.tcp_port}]\n'
            'enable_motd = true\n'
            'motd = "local"\n'
            'bootstrap_nodes = ()\n')
        self._log = open(self._dir / "bs.log", "wb")
        wrap = ["ip", "netns", "exec", self.netns] if self.netns else []
        proc = self._proc = subprocess.Popen([*wrap, exe, f"--config={conf}", "--foreground", "--log-backend=stdout"],
                                             stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # The keys file holds the public key (32 bytes) followed by the secret key.
        wait_until(lambda: (keys.exists() and keys.stat().st_size >= 64) or proc.poll() is not None,
                   timeout, "tox-bootstrapd to write its keys", interval=0.02)
        if proc.poll() is not None:
            raise RuntimeError(f"tox-bootstrapd exited: {(self._dir / 'bs.log').read_text(errors='replace')}")
        self.public_key = keys.read_bytes()[:32].hex().upper()
        # Give it a moment to bind its sockets.
        time.sleep(0.2)
        return self

    def stop(self) -> None:
        if self._proc and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(5)
        self._proc = None
        if self._log is not None:
            self._log.close()
            self._log = None
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> Bootstrapd:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


class BootstrapNode(_BootstrapBase):
    """A drellum node serving as the bootstrap node (and TCP relay), for machines without
    tox-bootstrapd: ``python -m drellum_testing.bootnode`` in a child process, iterated there.
    Its key is its DHT id, which its TCP relay uses too."""
    kind = "drellum node"

    def __init__(self, port: int, tcp_port: int, host: str = "127.0.0.1") -> None:
        self.host = host
        self.port = port
        self.tcp_port = tcp_port
        self.public_key = ""
        self._proc: subprocess.Popen[str] | None = None

    def start(self, timeout: float = 30.0) -> BootstrapNode:
        proc = self._proc = subprocess.Popen(
            [sys.executable, "-m", "drellum_testing.bootnode", str(self.port), str(self.tcp_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert proc.stdout is not None
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        line = proc.stdout.readline() if ready else ""
        words = line.split()
        if len(words) != 3 or words[0] != "ready":
            self.stop()
            raise RuntimeError(f"the drellum bootstrap node did not start within {timeout:.0f} s ({line.strip()!r})")
        self.public_key, port = words[1], int(words[2])
        if port != self.port:
            self.stop()
            raise RuntimeError(f"the drellum bootstrap node got UDP port {port}, not {self.port}")
        return self

    def stop(self) -> None:
        if self._proc is not None:
            if self._proc.stdin is not None:
                self._proc.stdin.close()  # the node ends when its standard input does
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(5)
            if self._proc.stdout is not None:
                self._proc.stdout.close()
            self._proc = None

    def __enter__(self) -> BootstrapNode:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


Bootstrap = Union[Bootstrapd, BootstrapNode]


def bootstrap_node(port: int, tcp_port: int, kind: str | None = None) -> Bootstrap:
    """tox-bootstrapd when it is installed, else a drellum node (``kind`` "tox-bootstrapd" or
    "drellum" picks one); not started yet."""
    kind = kind or os.environ.get("DRELLUM_TESTING_BOOTSTRAP") or ("tox-bootstrapd" if Bootstrapd.available()
                                                                  else "drellum")
    if kind == "tox-bootstrapd":
        return Bootstrapd(port, tcp_port)
    if kind == "drellum":
        return BootstrapNode(port, tcp_port)
    raise ValueError(f"unknown bootstrap node kind {kind!r} (tox-bootstrapd or drellum)")


def only_loopback() -> bool:
    """True when this process's network namespace has no interface but loopback."""
    # /proc/net is per namespace (unlike /sys, which shows the host's unless remounted).
    try:
        with open("/proc/net/dev") as f:
            names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    except OSError:
        return False
    return names == ["lo"]


EVENTS = (
    "on_self_connection_status", "on_friend_request", "on_friend_message", "on_friend_name",
    "on_friend_status_message", "on_friend_status", "on_friend_typing", "on_friend_read_receipt",
    "on_friend_connection_status", "on_conference_invite", "on_conference_message",
    "on_conference_peer_name", "on_conference_peer_list_changed", "on_file_recv",
    "on_file_recv_control", "on_file_recv_chunk", "on_file_chunk_request",
    "on_friend_lossy_packet", "on_friend_lossless_packet", "on_conference_title", "on_conference_connected",
)
# The new group chats' events (toxcore 0.2.19 and later; never called with an older one).
GROUP_EVENTS = (
    "on_group_peer_name", "on_group_peer_status", "on_group_topic", "on_group_privacy_state",
    "on_group_voice_state", "on_group_topic_lock", "on_group_peer_limit", "on_group_password",
    "on_group_message", "on_group_private_message", "on_group_custom_packet",
    "on_group_custom_private_packet", "on_group_invite", "on_group_peer_join", "on_group_peer_exit",
    "on_group_self_join", "on_group_join_fail", "on_group_moderation",
)


def recorder(name: str) -> Callable[..., None]:
    """A handler method that appends (name, args) to ``self.events`` and then runs
    ``self.handlers[name](*args)`` if set."""
    def handler(self: Any, *args: Any) -> None:
        self.events.append((name, args))
        extra = self.handlers.get(name)
        if extra is not None:
            extra(*args)
    handler.__name__ = name
    return handler


def _passing_recorder(name: str) -> Callable[..., None]:
    """A Recording handler: records the event, then runs the class's own handler (a bot's)."""
    def handler(self: Any, *args: Any) -> None:
        self._record(name, args)
    handler.__name__ = name
    return handler


class Recording:
    """Mixed into a Tox class (before it), records its events: ``events`` holds (handler name,
    args) in order, ``requests`` the friend requests, ``online`` the connected friend numbers,
    ``dht_status`` the last self connection status. A callable in ``handlers[name]`` also runs
    for that event; then the class's own handler runs (a bot's behaviour stays its own)."""
    name: str
    events: list[tuple[str, tuple[Any, ...]]]
    handlers: dict[str, Callable[..., object]]
    requests: list[tuple[str, str]]
    online: set[int]
    logs: list[tuple[int, str, int, str, str]]
    dht_status: int | None

    def _start_recording(self, name: str) -> None:
        self.name = name
        self.events = []
        self.handlers = {}
        self.requests = []
        self.online = set()
        self.logs = []
        self.dht_status = None

    def _record(self, name: str, args: tuple[Any, ...]) -> None:
        self.events.append((name, args))
        extra = self.handlers.get(name)
        if extra is not None:
            extra(*args)
        own = getattr(super(), name, None)
        if own is not None:
            own(*args)

    def on_log(self, level: int, file: str, line: int, func: str, message: str, /) -> None:
        if len(self.logs) < 1000:
            self.logs.append((level, file, line, func, message))
        own = getattr(super(), "on_log", None)
        if own is not None:
            own(level, file, line, func, message)

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        self.requests.append((public_key, message))
        self._record("on_friend_request", (public_key, message))

    def on_self_connection_status(self, status: int, /) -> None:
        self.dht_status = status
        self._record("on_self_connection_status", (status,))

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        (self.online.add if status else self.online.discard)(friend_number)
        self._record("on_friend_connection_status", (friend_number, status))

    def of(self, name: str) -> list[tuple[Any, ...]]:
        """The args of every recorded event of handler ``name``."""
        return [args for n, args in self.events if n == name]


for _event in EVENTS + GROUP_EVENTS:
    if _event not in Recording.__dict__:
        setattr(Recording, _event, _passing_recorder(_event))


class Node(Recording, drellum.Tox):
    """A Tox that records its events (see Recording); ``name`` names it in messages."""

    def __init__(self, options: drellum.ToxOptions, name: str = "node") -> None:
        self._start_recording(name)
        super().__init__(options)


_recording: dict[type, type] = {}
T = TypeVar("T", bound=drellum.Tox)


def recording(cls: type[T]) -> type[T]:
    """``cls`` with Recording mixed in before it (``cls`` itself if it records already)."""
    if issubclass(cls, Recording):
        return cls
    if cls not in _recording:
        _recording[cls] = type(cls.__name__, (Recording, cls), {"__module__": cls.__module__,
                                                                "__qualname__": cls.__qualname__})
    return _recording[cls]


class NodeFactory(Protocol):
    """The tox_node fixture: ``tox_node(cls=None, /, name="node", **options)``."""
    @overload
    def __call__(self, cls: None = None, /, name: str = "node", **options: Any) -> Node: ...
    @overload
    def __call__(self, cls: Callable[[Options], T], /, name: str = "node", **options: Any) -> T: ...


class Waiter(Protocol):
    """The tox_wait fixture: ``tox_wait(pred, what, *nodes, timeout=60.0)``."""

    def __call__(self, pred: Callable[[], object], what: str, /, *nodes: Any, timeout: float = 60.0) -> None: ...


def befriend(a: Any, b: Any, timeout: float = 60.0, message: str = "hello",
             also: Iterable[Iterated] = ()) -> tuple[int, int]:
    """Make ``a`` and ``b`` (recording nodes on the network) friends through a real friend
    request and wait until both see each other connected, iterating ``also`` meanwhile.
    Returns (b's number on a, a's number on b)."""
    others = list(also)

    def step() -> None:
        for node in (a, b, *others):
            node.iterate()

    friend_on_a = a.friend_add(b.self_get_address(), message)
    wait_until(lambda: b.requests, timeout, f"{b.name} to get {a.name}'s friend request", step=step, interval=0.002)
    key, _ = b.requests[-1]
    try:
        friend_on_b = b.friend_by_public_key(key)  # a bot that accepts requests by itself
    except drellum.OperationFailedError:
        friend_on_b = b.friend_add_norequest(key)
    wait_until(lambda: friend_on_a in a.online and friend_on_b in b.online, timeout,
               f"{a.name} and {b.name} to connect as friends", step=step, interval=0.002)
    return friend_on_a, friend_on_b


def join_group(node: Any, group: int, joined: Callable[[], object], step: Callable[[], object],
               timeout: float = 120.0, every: float = 15.0, what: str = "the group join") -> int:
    """Iterate with ``step`` until ``joined()`` holds, for ``node`` (a recording node) joining the
    public group ``group`` by its chat id. A join that has heard nothing within ``every`` s, neither
    its own join nor any peer, starts again (``group_reconnect``): toxcore looks for a public
    group's members at the onion nodes closest to a key that it draws anew for each join, so a
    search that meets no member's announcement may hear nothing for good, while a new draw
    usually meets one at once. Returns how many times the join started again."""
    restarts = 0
    started = time.monotonic()

    def heard() -> bool:
        return (group,) in node.of("on_group_self_join") or any(g == group for g, _ in node.of("on_group_peer_join"))

    def done() -> object:
        nonlocal restarts, started
        if joined():
            return True
        if time.monotonic() - started > every and not heard():
            node.group_reconnect(group)
            restarts += 1
            started = time.monotonic()
        return False

    try:
        wait_until(done, timeout, what, step=step, interval=0.002)
    except WaitTimeout as e:
        raise WaitTimeout(f"{e} (the join started again {restarts} times)") from None
    return restarts


def join_by_invitation(node: Any, chat_id: str, invite: Callable[[], object], joined: Callable[[int], object],
                       step: Callable[[], object], name: str, timeout: float = 120.0, every: float = 20.0,
                       what: str = "the join by invitation") -> tuple[int, int]:
    """Iterate with ``step`` until ``joined(group)`` holds for ``group``, ``node``'s group of the
    chat ``chat_id`` (a recording node, joining by an invitation that ``invite()`` sends). An
    invitation to that chat that the node's own handlers leave unaccepted is accepted here, as
    ``name``, once ``step`` has returned. A join that has heard no peer within ``every`` s is left
    and, once toxcore has ended it, ``invite()`` is called again (also when no invitation has been
    accepted within ``every`` s): toxcore 0.2.22 drops a peer not yet confirmed after 12 s without
    a packet that it could take from it (a handshake broken by racing retries, seen when the
    invitation is accepted inside the handler), and a private group then has nobody to find its
    members through (see "What toxcore does" in the README). Returns the group number and how
    many times the invitation was sent again."""
    restarts = 0
    started = time.monotonic()
    first = 0  # the events of the current join start here
    leaving = False
    found: list[int] = []
    chat = bytes.fromhex(chat_id)

    def current() -> int | None:
        try:
            return int(node.group_by_id(chat_id))
        except drellum.OperationFailedError:
            return None

    def heard(group: int) -> bool:
        return any(event == "on_group_peer_join" and args[0] == group for event, args in node.events[first:])

    def again() -> None:
        nonlocal restarts, started, first, leaving
        invite()
        restarts += 1
        started = time.monotonic()
        first = len(node.events)
        leaving = False

    def done() -> object:
        nonlocal leaving
        group = current()
        if leaving:
            if group is None:
                again()
            return False
        if group is None:
            # The invitation data begins with the chat id.
            for event, args in node.events[first:]:
                if event == "on_group_invite" and bytes(args[1][:len(chat)]) == chat:
                    group = int(node.group_invite_accept(args[0], args[1], name))
                    break
        if group is not None and joined(group):
            found.append(group)
            return True
        if time.monotonic() - started > every:
            if group is None:
                again()
            elif not heard(group):
                node.group_leave(group)
                leaving = True
        return False

    try:
        wait_until(done, timeout, what, step=step, interval=0.002)
    except WaitTimeout as e:
        raise WaitTimeout(f"{e} (the invitation was sent again {restarts} times)") from None
    return found[0], restarts


def refuse_unconfined() -> None:
    """Raise unless this process may make nodes: confined by the kit (or in a namespace with only
    loopback), or the user opted out."""
    from drellum_testing import isolation

    state = isolation.status()
    if state is None and only_loopback() or state is not None and state.allows_nodes:
        return
    why = state.reason if state is not None else "this process's network namespace holds more than loopback"
    raise RuntimeError(f"drellum_testing makes no Tox node outside a private network namespace: {why}")


class Network:
    """Makes nodes joined to the session's bootstrap node, keeps the session's friendships
    connected (reconnect() before each use), and kills its nodes at the end."""

    def __init__(self, bootstrap: Bootstrap, ports: PortPool = PORTS) -> None:
        self.bootstrapd = bootstrap
        self.ports = ports
        self.nodes: list[Any] = []
        self.kept: list[tuple[Any, int, Any, int]] = []  # (a, b's number on a, b, a's number on b)
        self.used: dict[Any, float] = {}  # node: when a test last finished iterating it
        # The friendships that the last reconnect() found down at some moment: a test of the kit
        # reads it, a slow run can be told from it.
        self.found_down: list[str] = []

    def options(self, **kw: Any) -> Options:
        return Options.on_port(self.ports.take(), **kw)

    def node(self, name: str = "node", cls: Callable[[Any], Any] | None = None, **kw: Any) -> Any:
        """A recording node of ``cls`` (a Tox class, or a callable taking the options object and
        returning a Tox; the kit's Node by default) on a fresh port, options ``kw``, joined."""
        refuse_unconfined()
        options = self.options(**kw)
        if cls is None:
            node: Any = Node(options, name)
        elif isinstance(cls, type):
            node = cast(Any, recording(cls))(options)
            node._start_recording(name)
        else:
            node = cls(options)
            if not isinstance(node, Recording):
                node.__class__ = recording(type(node))
            node._start_recording(name)
        self.bootstrapd.join(node)
        self.nodes.append(node)
        return node

    def keep(self, a: Any, a_friend: int, b: Any, b_friend: int) -> None:
        """Have reconnect() bring the friendship of a and b back before each use."""
        self.kept.append((a, a_friend, b, b_friend))

    def done_with(self, *nodes: Any) -> None:
        now = time.monotonic()
        self.used.update((node, now) for node in nodes)

    def reconnect(self, timeout: float = 120.0, idle: float = 5.0, settle: float = 2.0) -> None:
        """Iterates every node of the kept friendships until each is connected again: nodes
        that nothing iterated for a while (a long test without network) lose their friends,
        and a loaded machine makes reconnecting slow. Such a node still counts its friends
        online until toxcore, iterated again, notices the silence: it is iterated for
        ``settle`` s first."""
        nodes = list(dict.fromkeys(node for a, _, b, _ in self.kept for node in (a, b)))
        seen_down: dict[str, None] = {}

        def step() -> None:
            for node in nodes:
                node.iterate()
            seen_down.update(dict.fromkeys(down()))
            time.sleep(0.002)

        def down() -> list[str]:
            return [f"{a.name}-{b.name}" for a, fa, b, fb in self.kept if fa not in a.online or fb not in b.online]

        now = time.monotonic()
        if any(now - self.used.get(node, now) > idle for node in nodes):
            while time.monotonic() < now + settle:
                step()
        deadline = time.monotonic() + timeout
        while down():
            if time.monotonic() > deadline:
                raise WaitTimeout(f"timed out after {timeout:.0f} s waiting for the session's friends "
                                  f"to reconnect: {', '.join(down())} still offline")
            step()
        self.found_down = list(seen_down)
        self.done_with(*nodes)

    def close(self) -> None:
        for node in self.nodes:
            try:
                node.kill()
            except drellum.OperationFailedError:
                pass


class Pair:
    """Two friends: ``a`` and ``b``, ``a_friend`` b's number on a, ``b_friend`` a's number on b."""

    def __init__(self, a: Any, b: Any, a_friend: int, b_friend: int) -> None:
        self.a, self.b = a, b
        self.a_friend = a_friend
        self.b_friend = b_friend

    def iterate(self) -> None:
        self.a.iterate()
        self.b.iterate()

    def wait(self, pred: Callable[[], object], what: str, timeout: float = 30.0) -> None:
        """Iterate both until ``pred`` holds; fail naming ``what`` after ``timeout`` s."""
        wait_until(pred, timeout, what, step=self.iterate, interval=0.002)

    def wait_collecting(self, pred: Callable[[], object] | None, what: str, timeout: float = 30.0,
                        errors: type[BaseException] | tuple[type[BaseException], ...] = Exception) -> list[Any]:
        """Like wait, but collects what b.iterate() raises (of type ``errors``) and returns it.
        With ``pred`` None, waits for the first such exception."""
        raised: list[Any] = []

        def step() -> None:
            self.a.iterate()
            try:
                self.b.iterate()
            except errors as e:
                raised.append(e)

        wait_until(pred or (lambda: raised), timeout, what, step=step, interval=0.002)
        return raised


class Trio(Pair):
    """The pair and a third node, ``c`` (carol), a friend of a's only."""

    def __init__(self, pair: Pair, c: Any, a_carol: int, carol_a: int) -> None:
        super().__init__(pair.a, pair.b, pair.a_friend, pair.b_friend)
        self.c = c
        self.a_carol = a_carol  # carol's friend number on a
        self.carol_a = carol_a  # a's friend number on carol

    def iterate(self) -> None:
        super().iterate()
        self.c.iterate()


AV_CALL_EVENTS = ("on_call", "on_call_state", "on_audio_bit_rate", "on_video_bit_rate")
AV_FRAME_EVENTS = ("on_audio_receive_frame", "on_video_receive_frame")
AV_GROUP_EVENTS = ("on_add_av_groupchat", "on_join_av_groupchat")


class AVNode(ToxAV):
    """A ToxAV that records its events like Node: ``events`` holds (handler name, args) in order,
    ``of(name)`` the args of one handler; a callable in ``handlers[name]`` also runs for that
    event (and may raise)."""

    def __init__(self, tox: drellum.Tox) -> None:
        self.events: list[tuple[str, tuple[Any, ...]]] = []
        self.handlers: dict[str, Callable[..., object]] = {}
        super().__init__(tox)

    def of(self, name: str) -> list[tuple[Any, ...]]:
        return [args for n, args in self.events if n == name]


for _event in AV_CALL_EVENTS + AV_FRAME_EVENTS + AV_GROUP_EVENTS:
    setattr(AVNode, _event, recorder(_event))


class AVPair:
    """A pair with a ToxAV on each side (toxcore 0.2.18 allows one toxav instance per toxcore
    instance, so these are made once per session)."""

    def __init__(self, pair: Pair, a: AVNode, b: AVNode) -> None:
        self.pair = pair
        self.a, self.b = a, b  # ToxAV on pair.a and pair.b
        self.a_friend, self.b_friend = pair.a_friend, pair.b_friend

    def iterate(self) -> None:
        self.pair.a.iterate()
        self.pair.b.iterate()
        self.a.iterate()
        self.b.iterate()

    def wait(self, pred: Callable[[], object], what: str, timeout: float = 30.0,
             step: Callable[[], object] | None = None) -> None:
        wait_until(pred, timeout, what, step=step or self.iterate, interval=0.002)

    def spin(self, seconds: float) -> None:
        """Iterate everything for a while (for what must not happen)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.iterate()
            time.sleep(0.002)

    def clear(self) -> None:
        for av in (self.a, self.b):
            av.events.clear()
            av.handlers.clear()

    def hang_up(self) -> None:
        """End any call between the two from one side and wait until the other has seen it
        end. toxav takes a call message that arrives after its call ended (a hang-up from
        both sides, a capability change still in flight) as an error that breaks the next
        call between the two: let messages settle before and after."""
        self.spin(0.3)
        ended = (ToxAV.FRIEND_CALL_STATE_FINISHED, ToxAV.FRIEND_CALL_STATE_ERROR)
        other = self.b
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
