"""Two network namespaces joined by a slow, lossy link, for fault tests. Needs root (outside any
user namespace), /dev/net/tun and nftables.

Each namespace holds loopback and one TUN device; ``python -m drellum_testing.link`` carries packets
between the two devices after a fixed delay (the kernel here has no netem qdisc, so the delay
is made in user space: kernels without the netem qdisc can run it), and nftables in each namespace drops a share of the packets that come
in over the link. ``cut()`` drops all of them until ``restore()``."""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import subprocess
import sys
import time
from typing import Any, Iterable, Iterator, Protocol

from drellum_testing.link import setns
from drellum_testing.network import Bootstrap, wait_until

__all__ = ["FaultyLink", "LinkError", "LinkFactory", "can_run", "join"]

DEV = "tun0"


class LinkError(RuntimeError):
    pass


def _run(*cmd: str, stdin: str | None = None) -> str:
    done = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise LinkError(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


class FaultyLink:
    """Namespaces ``a`` and ``b`` (names unique to this process) with addresses ``a_ip`` and
    ``b_ip``; every packet takes ``delay_ms`` each way and a share ``loss`` (0 to 1; or one in
    ``drop_one_in``) is dropped, at random, on arrival at either end. The addresses exist only
    on the two TUN devices: nothing routes them anywhere else."""

    def __init__(self, tag: str, delay_ms: float = 50, drop_one_in: int = 10, loss: float | None = None) -> None:
        self.a = f"drellum-{os.getpid()}-{tag}-a"
        self.b = f"drellum-{os.getpid()}-{tag}-b"
        self.a_ip, self.b_ip = "10.201.0.1", "10.201.0.2"
        self.delay_ms = delay_ms
        if loss is None:
            loss = 1 / drop_one_in
        if not 0 <= loss <= 1:
            raise ValueError(f"loss must be between 0 and 1, not {loss}")
        self.loss = loss
        self.drop_one_in = drop_one_in
        self._made: list[str] = []
        self._forwarder: subprocess.Popen[str] | None = None

    def start(self) -> "FaultyLink":
        try:
            for ns, ip, peer in ((self.a, self.a_ip, self.b_ip), (self.b, self.b_ip, self.a_ip)):
                _run("ip", "netns", "add", ns)
                self._made.append(ns)
                _run("ip", "-n", ns, "link", "set", "lo", "up")
                _run("ip", "netns", "exec", ns, "ip", "tuntap", "add", "dev", DEV, "mode", "tun")
                _run("ip", "-n", ns, "addr", "add", ip, "peer", peer, "dev", DEV)
                _run("ip", "-n", ns, "link", "set", DEV, "up")
                self._nft(ns, f"""
                    table inet drellum_loss {{
                        chain input {{
                            type filter hook input priority 0; policy accept;
                            iifname "{DEV}" counter
                            iifname "{DEV}" {self._lost()} counter drop
                        }}
                    }}""")
                if self.interfaces(ns) != ["lo", DEV]:
                    raise LinkError(f"namespace {ns} holds {self.interfaces(ns)}, not just lo and {DEV}")
            # The forwarder imports this package from where this process did.
            package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root,
                                                                            os.environ.get("PYTHONPATH")]))}
            self._forwarder = subprocess.Popen(
                [sys.executable, "-m", "drellum_testing.link", self.a, DEV, self.b, DEV, str(self.delay_ms)],
                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env)
            assert self._forwarder.stdout is not None
            line = self._forwarder.stdout.readline()  # "ready", or "" if it died
            if line.strip() != "ready":
                raise LinkError(f"the forwarder did not start (exit code {self._forwarder.wait(5)})")
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self._forwarder is not None:
            self._forwarder.kill()
            self._forwarder.wait(5)
            if self._forwarder.stdout is not None:
                self._forwarder.stdout.close()
            self._forwarder = None
        while self._made:
            subprocess.run(["ip", "netns", "del", self._made.pop()], capture_output=True)

    def __enter__(self) -> "FaultyLink":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _lost(self) -> str:
        """The nftables match of the packets the loss rule drops (in steps of 0.01 %)."""
        share = round(self.loss * 10000)
        return "" if share >= 10000 else f"numgen random mod 10000 < {share}"

    @staticmethod
    def _nft(ns: str, ruleset: str) -> None:
        _run("ip", "netns", "exec", ns, "nft", "-f", "-", stdin=ruleset)

    @staticmethod
    def interfaces(ns: str) -> list[str]:
        out = _run("ip", "-n", ns, "-o", "link", "show")
        return sorted(line.split(":")[1].strip().split("@")[0] for line in out.splitlines())

    def cut(self) -> None:
        """Drop every packet over the link, both ways."""
        for ns in (self.a, self.b):
            self._nft(ns, f"""
                table inet drellum_cut {{
                    chain input {{
                        type filter hook input priority -10; policy accept;
                        iifname "{DEV}" drop
                    }}
                }}""")

    def restore(self) -> None:
        for ns in (self.a, self.b):
            _run("ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "drellum_cut")

    def loss_counts(self) -> tuple[int, int]:
        """(packets that arrived over the link, packets of those the loss rule dropped), both ends
        together; packets that arrive during a cut are counted by neither."""
        seen = dropped = 0
        for ns in (self.a, self.b):
            rules = json.loads(_run("ip", "netns", "exec", ns, "nft", "-j", "list", "table", "inet",
                                    "drellum_loss"))["nftables"]
            counts = [r["rule"]["expr"] for r in rules if "rule" in r]
            packets = [next(e["counter"]["packets"] for e in expr if "counter" in e) for expr in counts]
            seen += packets[0]
            dropped += packets[1]
        return seen, dropped

    @contextlib.contextmanager
    def inside(self, ns: str) -> Iterator[None]:
        """Run the block with this thread in namespace ``ns``: sockets made meanwhile (a Tox
        constructed in the block) stay there."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            setns(f"/run/netns/{ns}")
            try:
                yield
            finally:
                setns(own)
        finally:
            os.close(own)


class LinkFactory(Protocol):
    """The tox_faulty_link fixture: ``make(delay_ms=50, loss=0.0)``, a started FaultyLink."""
    def __call__(self, delay_ms: float = 50, loss: float = 0.0) -> FaultyLink: ...


def can_run() -> str | None:
    """None when this process may make network namespaces, TUN devices and nftables rules, else why not."""
    try:
        with open("/proc/self/uid_map") as f:
            uid_map = f.read().split()
    except OSError:
        uid_map = []
    if os.geteuid() != 0 or uid_map[:3] != ["0", "0", "4294967295"]:
        return "needs root outside any user namespace to make network namespaces (ip netns add)"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            return f"needs the {tool} command (Debian: {'iproute2' if tool == 'ip' else 'nftables'})"
    return None


def join(nodes: Iterable[Any], bootstrapd: Bootstrap, timeout: float = 60.0, every: float = 5.0) -> None:
    """Bootstrap every node (a recording node) to ``bootstrapd`` until it is on the DHT. toxcore asks
    the bootstrap node once; if that request or its answer is lost the node stays alone, so ask
    again every ``every`` s."""
    nodes = list(nodes)
    asked = [0.0]

    def step() -> None:
        for node in nodes:
            node.iterate()
        if time.monotonic() - asked[0] > every:
            asked[0] = time.monotonic()
            for node in nodes:
                if not node.dht_status:
                    node.bootstrap(bootstrapd.host, bootstrapd.port, bootstrapd.public_key)

    wait_until(lambda: all(node.dht_status for node in nodes), timeout, "every node to join the DHT",
               step=step, interval=0.002)
