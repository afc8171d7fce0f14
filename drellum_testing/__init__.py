"""drellum's test kit: a private Tox network for the tests of a bot, as a pytest plugin.

Installed with drellum, the plugin (``drellum_testing.plugin``, entry point ``pytest11``) puts
the pytest process into a network namespace with only loopback, starts a bootstrap node for the
session and offers fixtures (``tox_node``, ``tox_wait``, ``tox_pair``, ``tox_trio``,
``toxav_pair``, ``tox_faulty_link``, ...). The helpers below serve scripts too.
"""
from drellum_testing.network import (AV_CALL_EVENTS, AV_FRAME_EVENTS, EVENTS, GROUP_EVENTS, PORTS, AVNode, AVPair,
                                     Bootstrap, Bootstrapd, BootstrapNode, Network, Node, NodeFactory, Options, Pair, PortPool,
                                     Recording, Trio, Waiter, WaitTimeout, befriend, bootstrap_node, iterate_until,
                                     join_by_invitation, join_group, only_loopback, recorder, recording, wait_until)
from drellum_testing.isolation import Isolation, isolate
from drellum_testing.faults import LinkFactory

__all__ = [
    "AV_CALL_EVENTS", "AV_FRAME_EVENTS", "EVENTS", "GROUP_EVENTS", "PORTS", "AVNode", "AVPair", "Bootstrap",
    "Bootstrapd", "BootstrapNode", "Isolation", "LinkFactory", "Network", "Node", "NodeFactory", "Options", "Pair",
    "PortPool", "Recording", "Trio", "Waiter", "WaitTimeout", "befriend", "bootstrap_node", "isolate",
    "iterate_until", "join_by_invitation", "join_group", "only_loopback", "recorder", "recording", "wait_until",
]
