import re

import pytest

from drellum import OperationFailedError, Tox

TITLE = "\u00e9" * 64  # 128 bytes of UTF-8, the longest title toxcore keeps


def test_conferences_of_one_node(tox):
    assert tox.conference_get_chatlist() == [] and tox.conference_get_chatlist_size() == 0
    tox.self_set_name("solo")  # a new conference takes the name of the moment
    first, second = tox.conference_new(), tox.conference_new("ignored", 1)
    assert first != second
    assert tox.conference_get_chatlist("ignored") == sorted([first, second])
    assert tox.conference_get_chatlist_size(None) == 2
    assert tox.conference_get_type(first) == Tox.CONFERENCE_TYPE_TEXT
    assert tox.conference_peer_count(first) == 1
    ours = tox.conference_peer_number_is_ours(first, 0)
    assert type(ours) is int and ours == 1
    assert tox.conference_peer_get_name(first, 0) == "solo"

    assert tox.conference_get_title(first) == ""
    assert tox.conference_set_title(first, TITLE) is None
    assert tox.conference_get_title(first) == TITLE
    assert tox.conference_set_title(second, b"bytes title") is None
    assert tox.conference_get_title(second) == "bytes title"
    with pytest.raises(OperationFailedError, match="^failed to set the conference title$"):
        tox.conference_set_title(first, TITLE + "x")
    assert tox.conference_get_title(first) == TITLE

    assert tox.conference_delete(first) is None
    assert tox.conference_get_chatlist() == [second]
    tox.conference_delete(second)
    assert tox.conference_get_chatlist() == [] and tox.conference_get_chatlist_size() == 0


@pytest.mark.parametrize("call,args,message", [
    ("conference_set_title", (7, "t"), "failed to set the conference title"),
    ("conference_get_type", (7,), "failed to get conference type"),
    ("conference_delete", (7,), "failed to delete conference"),
    ("conference_peer_get_name", (7, 0), "failed to get conference peer name"),
    ("conference_peer_get_name", ("own", 5), "failed to get conference peer name"),
    ("conference_invite", (0, "own"), "failed to invite friend"),
    ("conference_invite", (0, 7), "failed to invite friend"),
    ("conference_join", (0, b"\x00" * 35), "failed to join conference"),
    ("conference_send_message", (7, Tox.MESSAGE_TYPE_NORMAL, "m"), "failed to send conference message"),
    ("conference_peer_count", (7,), "failed to get conference peer count"),
    ("conference_peer_number_is_ours", (7, 0), "failed to check if peer number is ours"),
    ("conference_peer_number_is_ours", ("own", 5), "failed to check if peer number is ours"),
])
def test_bad_numbers(tox, call, args, message):
    """Numbers of no conference, peer or friend ("own" stands for an existing conference)."""
    own = tox.conference_new()
    args = tuple(own if a == "own" else a for a in args)
    with pytest.raises(OperationFailedError, match=f"^{message}$"):
        getattr(tox, call)(*args)
    assert tox.conference_get_chatlist() == [own]


def test_title_of_no_conference_is_empty(tox):
    assert tox.conference_get_title(7) == ""


@pytest.mark.parametrize("call,args,error", [
    ("conference_get_title", ("0",), TypeError),
    ("conference_join", (0, None), TypeError),
    ("conference_send_message", (0, 0), TypeError),
    ("conference_delete", (2 ** 31,), OverflowError),
])
def test_argument_errors(tox, call, args, error):
    with pytest.raises(error):
        getattr(tox, call)(*args)


def peers(node, conference):
    """{peer number: (name, is ours)} as node sees them."""
    return {p: (node.conference_peer_get_name(conference, p), node.conference_peer_number_is_ours(conference, p))
            for p in range(node.conference_peer_count(conference))}


def join(net, host, host_conference, guest, friend_on_host):
    """host invites guest; guest joins with the cookie its on_conference_invite got."""
    assert host.conference_invite(friend_on_host, host_conference) is None
    net.wait(lambda: guest.of("on_conference_invite"), f"{guest.name}'s invitation")
    friend, kind, cookie = guest.of("on_conference_invite")[-1]
    assert kind == Tox.CONFERENCE_TYPE_TEXT and type(cookie) is bytes
    number = guest.conference_join(friend, cookie)
    assert number in guest.conference_get_chatlist()
    return number


def test_two_node_conference(connected):
    a, b = connected.a, connected.b
    ca = a.conference_new()
    cb = None
    try:
        cb = join(connected, a, ca, b, connected.a_friend)
        assert b.of("on_conference_invite")[0][0] == connected.b_friend
        connected.wait(lambda: a.conference_peer_count(ca) == 2 and b.conference_peer_count(cb) == 2,
                       "both to see two peers")
        assert (ca,) in a.of("on_conference_peer_list_changed") and (cb,) in b.of("on_conference_peer_list_changed")
        on_a, on_b = peers(a, ca), peers(b, cb)
        assert sorted(ours for _, ours in on_a.values()) == [0, 1] == sorted(ours for _, ours in on_b.values())
        assert all(type(ours) is int for _, ours in [*on_a.values(), *on_b.values()])
        b_on_a = next(p for p, (_, ours) in on_a.items() if not ours)
        a_on_b = next(p for p, (_, ours) in on_b.items() if not ours)
        assert on_b[a_on_b][0] == a.self_get_name() and on_a[b_on_a][0] == b.self_get_name()
        if a.self_get_name():
            assert (cb, a_on_b, a.self_get_name().encode()) in b.of("on_conference_peer_name")

        a.conference_set_title(ca, TITLE)
        connected.wait(lambda: b.conference_get_title(cb) == TITLE, "the title to reach b")
        assert b.conference_get_type(cb) == Tox.CONFERENCE_TYPE_TEXT

        a.conference_send_message(ca, Tox.MESSAGE_TYPE_NORMAL, "hello b\x00")
        b.conference_send_message(cb, Tox.MESSAGE_TYPE_ACTION, b"waves \xe2\x98\x83")
        got = lambda node, conf, peer: [m for m in node.of("on_conference_message") if m[:2] == (conf, peer)]
        connected.wait(lambda: got(b, cb, a_on_b) and got(a, ca, b_on_a), "the messages both ways")
        assert got(b, cb, a_on_b) == [(cb, a_on_b, Tox.MESSAGE_TYPE_NORMAL, "hello b")]
        assert got(a, ca, b_on_a) == [(ca, b_on_a, Tox.MESSAGE_TYPE_ACTION, "waves \u2603")]

        b.conference_delete(cb)
        cb = None
        connected.wait(lambda: a.conference_peer_count(ca) == 1, "b to leave")
    finally:
        if cb is not None:
            b.conference_delete(cb)
        a.conference_delete(ca)
    assert ca not in a.conference_get_chatlist()


def test_three_node_conference(three):
    a, b, c = three.a, three.b, three.c
    carol_name = "c\u00e9" * 42 + "cc"  # 128 bytes
    c.self_set_name(carol_name)
    host = a.conference_new()
    numbers = {a: host}
    try:
        numbers[b] = join(three, a, host, b, three.a_friend)
        numbers[c] = join(three, a, host, c, three.a_carol)
        # b and carol are no friends: they meet through the conference.
        three.wait(lambda: all(node.conference_peer_count(n) == 3 for node, n in numbers.items()),
                   "every node to see three peers", timeout=60)
        names = {a: a.self_get_name(), b: b.self_get_name(), c: carol_name}
        three.wait(lambda: all(sorted(name for name, _ in peers(node, n).values()) == sorted(names.values())
                               for node, n in numbers.items()), "every node to know every name")
        carol_on = {}
        for node, conference in numbers.items():
            seen = peers(node, conference)
            assert sorted(name for name, _ in seen.values()) == sorted(names.values())
            assert [name for name, ours in seen.values() if ours == 1] == [names[node]]
            if node is not c:
                carol_on[node] = next(p for p, (name, _) in seen.items() if name == carol_name)
        three.wait(lambda: all((numbers[n], carol_on[n], carol_name.encode()) in n.of("on_conference_peer_name")
                               for n in (a, b)), "carol's name to reach a and b")

        c.conference_send_message(numbers[c], Tox.MESSAGE_TYPE_NORMAL, "hi all")
        heard = lambda n: (numbers[n], carol_on[n], Tox.MESSAGE_TYPE_NORMAL, "hi all") in n.of("on_conference_message")
        three.wait(lambda: heard(a) and heard(b), "carol's message to reach a and b")

        changes = len(b.of("on_conference_peer_list_changed"))
        c.conference_delete(numbers.pop(c))
        three.wait(lambda: a.conference_peer_count(host) == 2 and b.conference_peer_count(numbers[b]) == 2,
                   "carol to leave")
        assert len(b.of("on_conference_peer_list_changed")) > changes
        assert carol_name not in [name for name, _ in peers(b, numbers[b]).values()]
    finally:
        for node, number in numbers.items():
            node.conference_delete(number)


HEX64 = re.compile(r"^[0-9A-F]{64}$")


def test_ids_and_keys_of_one_node(tox):
    first, second = tox.conference_new(), tox.conference_new()
    ids = [tox.conference_get_id(n) for n in (first, second)]
    assert all(HEX64.match(i) for i in ids) and ids[0] != ids[1]
    assert tox.conference_by_id(ids[1]) == second
    assert tox.conference_by_id(ids[0].lower()) == tox.conference_by_id(ids[0].encode()) == first
    assert tox.conference_peer_get_public_key(first, 0) == tox.self_get_keys()[0]
    assert tox.conference_offline_peer_count(first) == 0
    assert tox.conference_set_max_offline(first, 0) is None and tox.conference_set_max_offline(first, 2**31 - 1) is None
    tox.conference_delete(first)
    with pytest.raises(OperationFailedError, match="^no conference with that id$") as raised:
        tox.conference_by_id(ids[0])
    assert raised.value.code == 2


@pytest.mark.parametrize("call,args,message,code", [
    ("conference_get_id", (7,), "failed to get conference id: no such conference", None),
    ("conference_peer_get_public_key", (7, 0), "failed to get conference peer public key: no such conference", 1),
    ("conference_peer_get_public_key", ("own", 5), "failed to get conference peer public key: no such peer", 2),
    ("conference_offline_peer_count", (7,), "failed to get conference offline peer count: no such conference", 1),
    ("conference_offline_peer_get_name", ("own", 0), "failed to get conference offline peer name: no such peer", 2),
    ("conference_offline_peer_get_name", (7, 0), "failed to get conference offline peer name: no such conference", 1),
    ("conference_offline_peer_get_public_key", ("own", 0),
     "failed to get conference offline peer public key: no such peer", 2),
    ("conference_offline_peer_get_last_active", ("own", 0),
     "failed to get conference offline peer last active time: no such peer", 2),
    ("conference_set_max_offline", (7, 1), "failed to set the conference's offline peer count: no such conference", 1),
    ("conference_by_id", ("00" * 31,), "conference id must be at least 64 hexadecimal characters, got 62", None),
])
def test_refusals_of_ids_and_peers(tox, call, args, message, code):
    own = tox.conference_new()
    args = tuple(own if a == "own" else a for a in args)
    with pytest.raises(OperationFailedError, match=f"^{message}$") as raised:
        getattr(tox, call)(*args)
    assert raised.value.code == code


@pytest.mark.parametrize("call,args,error", [
    ("conference_set_max_offline", (0, -1), ValueError),
    ("conference_by_id", (None,), TypeError),
    ("conference_get_id", ("0",), TypeError),
    ("conference_offline_peer_get_name", (0,), TypeError),
])
def test_argument_errors_of_ids_and_peers(tox, call, args, error):
    tox.conference_new()
    with pytest.raises(error):
        getattr(tox, call)(*args)


def test_join_connects_and_titles_arrive(connected):
    """on_conference_connected after conference_join; titles, also ones that are no UTF-8, reach the peer."""
    a, b = connected.a, connected.b
    ca = a.conference_new()
    a.conference_set_title(ca, "before \u00e9")
    cb = None
    try:
        cb = join(connected, a, ca, b, connected.a_friend)
        connected.wait(lambda: (cb,) in b.of("on_conference_connected"), "b to be connected to the conference")
        assert b.conference_get_id(cb) == a.conference_get_id(ca)
        assert b.conference_by_id(a.conference_get_id(ca)) == cb
        connected.wait(lambda: b.conference_peer_count(cb) == 2 == a.conference_peer_count(ca), "both to see two")
        a_on_b = next(p for p in range(2) if not b.conference_peer_number_is_ours(cb, p))
        b_on_a = next(p for p in range(2) if not a.conference_peer_number_is_ours(ca, p))
        assert b.conference_peer_get_public_key(cb, a_on_b) == a.self_get_keys()[0]
        assert a.conference_peer_get_public_key(ca, b_on_a) == b.self_get_keys()[0]

        a.conference_set_title(ca, b"raw \xff\xfe title")
        titles = lambda: [t for t in b.of("on_conference_title") if t[0] == cb]
        connected.wait(lambda: any(t[2].startswith("raw") for t in titles()), "the new title to reach b")
        number, peer, title = titles()[-1]
        assert peer == a_on_b and title == "raw \udcff\udcfe title"
        assert title.encode("utf-8", "surrogateescape") == b"raw \xff\xfe title"
    finally:
        if cb is not None:
            b.conference_delete(cb)
        a.conference_delete(ca)
