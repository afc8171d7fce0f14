"""Many nodes on the loopback network: friend requests from 50 fresh nodes at once, and a
conference of 30 nodes in which each sends 20 messages. Run with: ./run test -m load"""
import pytest

import localnet
from drellum import Tox

pytestmark = pytest.mark.load

CROWD = 50
MEMBERS = 30
MESSAGES = 20


@pytest.fixture(scope="module")
def crowd(network):
    hub = network.node("hub")
    nodes = [network.node(f"n{i}") for i in range(CROWD)]
    everyone = [hub, *nodes]
    step = lambda: [node.iterate() for node in everyone]
    address = hub.self_get_address()
    for node in nodes:
        node.friend_add(address, f"request from {node.name}")
    localnet.wait_until(lambda: len(hub.requests) == CROWD, 180, f"{CROWD} friend requests at the hub", step=step)
    keys = {key for key, _ in hub.requests}
    assert keys == {node.self_get_keys()[0] for node in nodes}
    assert sorted(message for _, message in hub.requests) == sorted(f"request from n{i}" for i in range(CROWD))
    friends = {key: hub.friend_add_norequest(key) for key in keys}
    localnet.wait_until(lambda: len(hub.online) == CROWD and all(node.online for node in nodes), 180,
                        "every requester connected to the hub", step=step)
    return hub, nodes, friends, step


def test_friend_requests_from_many_nodes_at_once(crowd):
    hub, nodes, friends, _ = crowd
    assert hub.self_get_friend_list_size() == CROWD and set(hub.self_get_friend_list()) == set(friends.values())


def test_conference_of_thirty(crowd):
    hub, nodes, friends, step = crowd
    members = nodes[:MEMBERS - 1]
    host = hub.conference_new()
    groups = {hub: host}
    # One invitation at a time, each once the last member is in: a burst of invitations
    # leaves some joiners without a connection to the group.
    for node in members:
        node.events.clear()
        hub.conference_invite(friends[node.self_get_keys()[0]], host)
        localnet.wait_until(lambda: node.of("on_conference_invite"), 60, f"{node.name}'s invitation", step=step)
        friend, _, cookie = node.of("on_conference_invite")[-1]
        groups[node] = node.conference_join(friend, cookie)
        count = len(groups)
        localnet.wait_until(lambda: hub.conference_peer_count(host) >= count, 60, f"{node.name} in the conference",
                            step=step)
    localnet.wait_until(lambda: all(node.conference_peer_count(g) == MEMBERS for node, g in groups.items()), 300,
                        f"every member to see {MEMBERS} peers", step=step)
    for node in groups:
        node.events.clear()
    for i in range(MESSAGES):
        for node, g in groups.items():
            node.conference_send_message(g, Tox.MESSAGE_TYPE_NORMAL, f"{node.name} {i}")
        step()

    def texts(node):
        return {args[3] for args in node.of("on_conference_message")}

    expected = {f"{node.name} {i}" for node in groups for i in range(MESSAGES)}
    localnet.wait_until(lambda: all(texts(node) >= expected for node in groups), 300,
                        "every member to receive every message", step=step)
    for node, g in groups.items():
        node.conference_delete(g)
