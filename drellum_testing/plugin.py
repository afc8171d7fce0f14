"""The pytest plugin (entry point ``pytest11``): confines the test process to a private network
namespace before any test runs, and offers fixtures for a Tox network inside it.

Fixtures (all skip, with the reason, where the process could not be confined):

- ``tox_node``: a factory, ``tox_node(cls=None, /, name="node", **options)``: a node on a fresh
  port joined to the session's bootstrap node, killed at the end of the test. ``cls`` is a Tox
  class (called with the options object) or any callable taking the options object and
  returning a Tox; the node records its events (``events``, ``of(name)``, ``online``,
  ``requests``) and its own handlers still run.
- ``tox_wait``: ``tox_wait(pred, what, *nodes, timeout=60.0)`` iterates ``nodes`` until
  ``pred()`` holds, or fails naming ``what``.
- ``tox_pair``, ``tox_trio``: two friends (a and b) and a third (c, a friend of a's), shared by
  the session, connected again before each test that uses them, their records cleared;
  ``toxav_pair`` a ToxAV on each of the pair. Their nodes are of ``tox_node_class`` (a session
  fixture to override; the kit's recording node by default).
- ``tox_bootstrap``, ``tox_network``, ``tox_ports``, ``tox_isolation``: what those stand on.
- ``tox_faulty_link``: a factory of two namespaces joined by a link with delay and loss, which
  can be cut (root only).
"""
from __future__ import annotations

import itertools
import os
from typing import Any, Callable, Iterator, cast

import pytest

import drellum
from drellum_testing import faults, isolation
from drellum_testing.faults import LinkFactory
from drellum_testing.network import (AVNode, AVPair, Bootstrap, Network, NodeFactory, Options, Pair, PortPool, PORTS,
                                     Trio, Waiter, befriend, bootstrap_node, wait_until)

OPT_OUT_ENV = "DRELLUM_TESTING_NO_ISOLATION"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("drellum_testing", "Tox nodes in a private network namespace")
    group.addoption("--tox-no-isolation", action="store_true", default=False,
                    help="let Tox nodes run on the host's network when no private network namespace can be made "
                         f"(also: {OPT_OUT_ENV}=1). Their packets then leave the test process's machine.")


def _isolate(opt_out: bool) -> isolation.Isolation:
    return isolation.isolate(opt_out=opt_out or os.environ.get(OPT_OUT_ENV, "") not in ("", "0"))


@pytest.hookimpl(tryfirst=True)
def pytest_load_initial_conftests(early_config: pytest.Config) -> None:
    # The earliest hook a plugin from an entry point or -p sees: before conftests are imported
    # and before anything starts a thread.
    _isolate(bool(getattr(early_config.known_args_namespace, "tox_no_isolation", False)))


def pytest_configure(config: pytest.Config) -> None:
    # Registered later (pytest_plugins in a conftest): confine now.
    _isolate(bool(config.getoption("tox_no_isolation", False)))


def pytest_report_header(config: pytest.Config) -> str:
    state = isolation.status()
    if state is None or state.mode is None:
        return f"drellum_testing: NOT isolated, tests that need Tox nodes skip: {state.reason if state else '?'}"
    described = {"root": "a network namespace of its own (root)",
                 "user": "a user and network namespace of its own (ordinary user)",
                 "inherited": "started in a network namespace with only loopback",
                 "off": "isolation switched off: nodes use the host's network"}[state.mode]
    return f"drellum_testing: {described}"


@pytest.fixture(scope="session")
def tox_isolation() -> isolation.Isolation:
    """How the process is confined; skips the test when it is not (and the user did not opt out)."""
    state = isolation.status() or _isolate(False)
    if not state.allows_nodes:
        pytest.skip(f"no Tox nodes outside a private network namespace: {state.reason}")
    return state


@pytest.fixture(scope="session")
def tox_ports() -> PortPool:
    """The process's pool of never-reused UDP and TCP ports."""
    return PORTS


@pytest.fixture(scope="session")
def tox_bootstrap(tox_isolation: isolation.Isolation, tox_ports: PortPool) -> Iterator[Bootstrap]:
    """The session's bootstrap node on 127.0.0.1: tox-bootstrapd when installed, else a drellum
    node (DRELLUM_TESTING_BOOTSTRAP=drellum or tox-bootstrapd chooses)."""
    with bootstrap_node(tox_ports.take(), tox_ports.take()) as node:
        yield node


@pytest.fixture(scope="session")
def tox_network(tox_bootstrap: Bootstrap, tox_ports: PortPool) -> Iterator[Network]:
    net = Network(tox_bootstrap, tox_ports)
    yield net
    net.close()


@pytest.fixture
def tox_node(tox_network: Network) -> Iterator[NodeFactory]:
    made: list[Any] = []

    def make(cls: Callable[[Options], Any] | None = None, /, name: str = "node", **options: Any) -> Any:
        node = tox_network.node(name, cls, **options)
        made.append(node)
        return node

    yield cast(NodeFactory, make)
    for node in made:
        try:
            node.kill()
        except drellum.OperationFailedError:
            pass
        tox_network.nodes.remove(node)


@pytest.fixture(scope="session")
def tox_wait() -> Waiter:
    def wait(pred: Callable[[], object], what: str, /, *nodes: Any, timeout: float = 60.0) -> None:
        def step() -> None:
            for node in nodes:
                node.iterate()

        wait_until(pred, timeout, what, step=step, interval=0.002)

    return wait


@pytest.fixture(scope="session")
def tox_node_class() -> Callable[[Options], Any] | None:
    """The class of the session pair's and trio's nodes (None: the kit's Node); override it in a
    conftest.py to have them run a bot's own code."""
    return None


@pytest.fixture(scope="session")
def tox_session_pair(tox_network: Network, tox_node_class: Callable[[Options], Any] | None) -> Pair:
    """alice and bob, friends connected once for the session (tox_pair keeps them so)."""
    a = tox_network.node("alice", tox_node_class)
    b = tox_network.node("bob", tox_node_class)
    a_friend, b_friend = befriend(a, b)
    tox_network.keep(a, a_friend, b, b_friend)
    return Pair(a, b, a_friend, b_friend)


def _drain(pair: Pair) -> None:
    # What a test left in flight arrives now, not in the next test.
    for _ in range(20):
        pair.iterate()


@pytest.fixture
def tox_pair(tox_session_pair: Pair, tox_network: Network) -> Iterator[Pair]:
    """The session pair, connected, with its event records and extra handlers cleared."""
    pair = tox_session_pair
    for node in (pair.a, pair.b):
        node.events.clear()
        node.handlers.clear()
    # Tests that do not iterate the session's nodes let their friend connections time out.
    tox_network.reconnect()
    yield pair
    for node in (pair.a, pair.b):
        node.handlers.clear()
    _drain(pair)
    tox_network.done_with(pair.a, pair.b)


@pytest.fixture(scope="session")
def tox_session_trio(tox_session_pair: Pair, tox_network: Network,
                     tox_node_class: Callable[[Options], Any] | None) -> Trio:
    pair = tox_session_pair
    carol = tox_network.node("carol", tox_node_class)
    # b is iterated meanwhile, so that the pair stays connected.
    a_carol, carol_a = befriend(pair.a, carol, also=[pair.b])
    tox_network.keep(pair.a, a_carol, carol, carol_a)
    return Trio(pair, carol, a_carol, carol_a)


@pytest.fixture
def tox_trio(tox_session_trio: Trio, tox_network: Network, tox_pair: Pair) -> Iterator[Trio]:
    """The trio: the pair and carol, a friend of a's; all connected, records cleared."""
    trio = tox_session_trio
    trio.c.handlers.clear()
    tox_network.reconnect()
    for node in (trio.a, trio.b, trio.c):
        node.events.clear()
    yield trio
    trio.c.handlers.clear()
    _drain(trio)
    tox_network.done_with(trio.c)


@pytest.fixture(scope="session")
def toxav_session_pair(tox_session_pair: Pair) -> AVPair:
    return AVPair(tox_session_pair, AVNode(tox_session_pair.a), AVNode(tox_session_pair.b))


@pytest.fixture
def toxav_pair(toxav_session_pair: AVPair, tox_pair: Pair) -> Iterator[AVPair]:
    """A ToxAV on each of the pair, connected, records cleared, no call running at the end."""
    toxav_session_pair.clear()
    yield toxav_session_pair
    toxav_session_pair.clear()
    toxav_session_pair.hang_up()


_links = itertools.count()


@pytest.fixture
def tox_faulty_link(tox_isolation: isolation.Isolation) -> Iterator[LinkFactory]:
    """``make(delay_ms=50, loss=0.0)``: two network namespaces (``link.a``, ``link.b``, with
    addresses ``link.a_ip``, ``link.b_ip``) joined by a link that delays each packet and drops
    the share ``loss`` of them; ``cut()`` and ``restore()`` it; make nodes in a namespace inside
    ``with link.inside(link.a):``. Stopped at the end of the test."""
    why = faults.can_run()
    if why is not None:
        pytest.skip(f"no faulty links here: {why}")
    made: list[faults.FaultyLink] = []

    def make(delay_ms: float = 50, loss: float = 0.0) -> faults.FaultyLink:
        link = faults.FaultyLink(f"k{next(_links)}", delay_ms, loss=loss)
        link.start()
        made.append(link)
        return link

    yield make
    for link in made:
        link.stop()
