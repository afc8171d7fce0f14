"""The node's own endpoint: its ports and DHT id, enough for another node to bootstrap from."""
import re

import pytest

import localnet
from drellum import OperationFailedError, Tox
from conftest import fresh_options

HEX64 = re.compile(r"^[0-9A-F]{64}$")


def test_own_ports_and_dht_id(ports):
    udp, tcp = ports.take(), ports.take()
    relay = Tox(fresh_options(start_port=udp, end_port=udp, tcp_port=tcp))
    try:
        assert relay.self_get_udp_port() == udp and relay.self_get_tcp_port() == tcp
        dht_id = relay.self_get_dht_id()
        # The DHT key is the instance's own, not its identity.
        assert HEX64.match(dht_id) and dht_id != relay.self_get_keys()[0]
        relay.__init__(fresh_options(start_port=udp, end_port=udp, tcp_port=tcp))
        assert relay.self_get_dht_id() != dht_id
    finally:
        relay.kill()


def test_tcp_port_of_a_node_without_relay(tox):
    with pytest.raises(OperationFailedError, match=r"^failed to get the TCP port: not bound") as raised:
        tox.self_get_tcp_port()
    assert raised.value.code == 1


def test_udp_port_of_a_node_without_udp():
    node = Tox(fresh_options(udp_enabled=False))
    try:
        with pytest.raises(OperationFailedError, match=r"^failed to get the UDP port: not bound$") as raised:
            node.self_get_udp_port()
        assert raised.value.code == 1
    finally:
        node.kill()


def test_bootstrap_from_another_nodes_port_and_dht_id():
    """Two nodes alone (no tox-bootstrapd, LAN discovery off): one enters the DHT through the other."""
    first = localnet.Node(fresh_options(), "first")
    second = localnet.Node(fresh_options(), "second")
    try:
        assert second.bootstrap("127.0.0.1", first.self_get_udp_port(), first.self_get_dht_id()) is True
        localnet.iterate_until([first, second], lambda: first.dht_status and second.dht_status, 60,
                               "both nodes to be in the DHT")
        assert second.self_get_connection_status() != Tox.CONNECTION_NONE
    finally:
        first.kill()
        second.kill()
