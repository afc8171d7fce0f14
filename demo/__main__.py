"""The main job: a small Tox network on loopback, driven end to end through drellum.

Run with ``./run demo`` (which provides the private network namespace). Each section is a
module of this package with a ``run(demo)`` function; they run in order on the same nodes.
"""
from __future__ import annotations

import importlib
import sys
import time

import localnet
from localnet import Bootstrapd, Options, PortPool

SECTIONS = ["core", "conference", "files", "call", "group_call"]


class Demo:
    """What the sections share: the bootstrap node, two befriended nodes and a printer."""

    def __init__(self, bootstrapd: Bootstrapd, ports: PortPool) -> None:
        self.bootstrapd = bootstrapd
        self.ports = ports
        self.started = time.monotonic()
        self.nodes: list = []
        self.alice = self.node("alice")
        self.bob = self.node("bob")
        self.alice_friend = self.bob_friend = -1  # set by the core section

    def say(self, text: str) -> None:
        print(f"[{time.monotonic() - self.started:6.2f}s] {text}", flush=True)

    def options(self, **kw) -> Options:
        return Options.on_port(self.ports.take(), **kw)

    def node(self, name: str, cls=None, **kw):
        node = (cls or localnet.Node)(self.options(**kw), name)
        self.bootstrapd.join(node)
        self.nodes.append(node)
        return node

    def iterate(self, *extra) -> None:
        for node in self.nodes:
            node.iterate()
        for node in extra:
            node.iterate()

    def wait(self, pred, what: str, timeout: float = 60.0, extra=()) -> None:
        localnet.wait_until(pred, timeout, what, step=lambda: self.iterate(*extra), interval=0.002)

    def close(self) -> None:
        for node in self.nodes:
            try:
                node.kill()
            except Exception:
                pass


def main() -> int:
    if not localnet.only_loopback():
        print("error: the demo starts Tox nodes; run it through ./run demo, which gives it a "
              "private network namespace with only loopback", file=sys.stderr)
        return 2
    ports = PortPool()
    with Bootstrapd(ports.take(), ports.take()) as bootstrapd:
        demo = Demo(bootstrapd, ports)
        demo.say(f"tox-bootstrapd on {bootstrapd.host}:{bootstrapd.port} (TCP relay {bootstrapd.tcp_port}), "
                 f"key {bootstrapd.public_key[:16]}...")
        try:
            for section in SECTIONS:
                importlib.import_module(f"demo.{section}").run(demo)
        finally:
            demo.close()
    demo.say("SUCCESS: every step of the demo completed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
