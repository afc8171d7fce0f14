"""A local Tox network on loopback: a tox-bootstrapd node, option objects and bounded waits.

Used by the demo, the tests and the benchmarks. Every node must run inside a private
network namespace that has only loopback (``./run`` sees to that).
"""
from __future__ import annotations

import itertools
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable

__all__ = ["Bootstrapd", "Options", "PortPool", "wait_until", "iterate_until", "befriend"]


class WaitTimeout(AssertionError):
    pass


def wait_until(pred: Callable[[], bool], timeout: float, what: str, step: Callable[[], None] | None = None,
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


def iterate_until(nodes: Iterable, pred: Callable[[], bool], timeout: float, what: str) -> None:
    """Iterate every node (Tox or ToxAV) until ``pred`` holds."""
    nodes = list(nodes)

    def step() -> None:
        for node in nodes:
            node.iterate()

    wait_until(pred, timeout, what, step=step, interval=0.002)


class PortPool:
    """Hands out never-reused port blocks. toxcore's default range 33445-33545 is left to
    the default instance that every Tox construction makes first."""

    def __init__(self, first: int = 34000, last: int = 60000) -> None:
        self._next = itertools.count(first)
        self._last = last

    def take(self) -> int:
        port = next(self._next)
        if port > self._last:
            raise RuntimeError("port pool exhausted")
        return port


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
    def on_port(cls, port: int, **kw) -> "Options":
        return cls(**{"start_port": port, "end_port": port, **kw})


class Bootstrapd:
    """A tox-bootstrapd process on ``host`` (UDP ``port``, TCP relay ``tcp_port``), run in network
    namespace ``netns`` if given (with ``ip netns exec``)."""

    def __init__(self, port: int, tcp_port: int, host: str = "127.0.0.1", netns: str | None = None) -> None:
        self.host = host
        self.netns = netns
        self.port = port
        self.tcp_port = tcp_port
        self.public_key = ""
        self._dir = Path(tempfile.mkdtemp(prefix="drellum-bootstrapd-"))
        self._proc: subprocess.Popen | None = None

    def start(self, timeout: float = 15.0) -> "Bootstrapd":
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
        self._proc = subprocess.Popen([*wrap, exe, f"--config={conf}", "--foreground", "--log-backend=stdout"],
                                      stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # The keys file holds the public key (32 bytes) followed by the secret key.
        wait_until(lambda: (keys.exists() and keys.stat().st_size >= 64) or self._proc.poll() is not None,
                   timeout, "tox-bootstrapd to write its keys", interval=0.02)
        if self._proc.poll() is not None:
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
        if getattr(self, "_log", None):
            self._log.close()
        shutil.rmtree(self._dir, ignore_errors=True)

    def join(self, node) -> None:
        """Make ``node`` enter the network through this bootstrap node (DHT and TCP relay)."""
        node.bootstrap(self.host, self.port, self.public_key)
        node.add_tcp_relay(self.host, self.tcp_port, self.public_key)

    def __enter__(self) -> "Bootstrapd":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def befriend(a, b, timeout: float = 60.0, message: str = "hello") -> tuple[int, int]:
    """Make ``a`` and ``b`` friends through a real friend request and wait until both see
    each other connected. Returns (b's number on a, a's number on b). Both nodes must have
    joined the network and collect requests in ``requests`` and connections in ``online``
    (see tests/conftest.py's Node)."""
    friend_on_a = a.friend_add(b.self_get_address(), message)
    wait_until(lambda: any(True for _ in b.requests), timeout, "the friend request to arrive",
               step=lambda: (a.iterate(), b.iterate()), interval=0.002)
    key, _ = b.requests[-1]
    friend_on_b = b.friend_add_norequest(key)
    wait_until(lambda: friend_on_a in a.online and friend_on_b in b.online, timeout,
               "the two friends to connect", step=lambda: (a.iterate(), b.iterate()), interval=0.002)
    return friend_on_a, friend_on_b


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
AV_EVENTS = (
    "on_call", "on_call_state", "on_audio_bit_rate", "on_video_bit_rate", "on_audio_receive_frame",
    "on_video_receive_frame", "on_add_av_groupchat", "on_join_av_groupchat",
)


def recorder(name: str):
    """A handler method that appends (name, args) to ``self.events`` and then runs
    ``self.handlers[name](*args)`` if set."""
    def handler(self, *args):
        self.events.append((name, args))
        extra = self.handlers.get(name)
        if extra is not None:
            extra(*args)
    handler.__name__ = name
    return handler


def _make_node_class():
    import drellum

    class Node(drellum.Tox):
        """A Tox that records its events: ``events`` holds (handler name, args) in order,
        ``requests`` the friend requests, ``online`` the connected friend numbers. A callable
        in ``handlers[name]`` also runs for that event."""

        def __init__(self, options, name: str = "node"):
            self.name = name
            self.events: list = []
            self.handlers: dict = {}
            self.requests: list = []
            self.online: set = set()
            self.logs: list = []
            self.dht_status = None  # the last on_self_connection_status value
            super().__init__(options)

        def on_log(self, level, file, line, func, message):
            if len(self.logs) < 1000:
                self.logs.append((level, file, line, func, message))

        def on_friend_request(self, public_key, message):
            self.requests.append((public_key, message))
            recorder("on_friend_request")(self, public_key, message)

        def on_self_connection_status(self, status):
            self.dht_status = status
            recorder("on_self_connection_status")(self, status)

        def on_friend_connection_status(self, friend_number, status):
            (self.online.add if status else self.online.discard)(friend_number)
            recorder("on_friend_connection_status")(self, friend_number, status)

        def of(self, name: str) -> list:
            """The args of every recorded event of handler ``name``."""
            return [args for n, args in self.events if n == name]

    for event in EVENTS + GROUP_EVENTS:
        if event not in Node.__dict__:
            setattr(Node, event, recorder(event))
    return Node


def _make_av_node_class():
    import drellum

    class AVNode(drellum.ToxAV):
        """A ToxAV that records its events like Node: ``events`` holds (handler name, args) in
        order, ``of(name)`` the args of one handler; a callable in ``handlers[name]`` also runs
        for that event (and may raise)."""

        def __init__(self, tox):
            self.events: list = []
            self.handlers: dict = {}
            super().__init__(tox)

        def of(self, name: str) -> list:
            return [args for n, args in self.events if n == name]

    for event in AV_EVENTS:
        setattr(AVNode, event, recorder(event))
    return AVNode


_LAZY = {"Node": _make_node_class, "AVNode": _make_av_node_class}


def __getattr__(name):
    # Made on first use: importing localnet does not import drellum.
    make = _LAZY.get(name)
    if make is None:
        raise AttributeError(name)
    globals()[name] = made = make()
    return made
