import datetime

import pytest

from drellum import Tox


def send(pair, message, sender="a"):
    node, friend = (pair.a, pair.a_friend) if sender == "a" else (pair.b, pair.b_friend)
    return node.friend_send_message(friend, Tox.MESSAGE_TYPE_NORMAL, message)


def test_friend_request_and_connection(connected):
    pair = connected
    key, message = pair.b.requests[-1]
    assert key == pair.a.self_get_keys()[0] and message == "hello"
    assert pair.b.friend_by_public_key(key) == pair.b_friend
    assert pair.a.friend_get_connection_status(pair.a_friend) is True
    assert pair.b.self_get_connection_status() in (Tox.CONNECTION_TCP, Tox.CONNECTION_UDP)
    # One argument only, the status number.
    assert type(pair.b.dht_status) is int and pair.b.dht_status in (Tox.CONNECTION_TCP, Tox.CONNECTION_UDP)


def test_message_and_receipt(connected):
    a, b = connected.a, connected.b
    message_id = send(connected, "hi bob")
    connected.wait(lambda: b.of("on_friend_message") and a.of("on_friend_read_receipt"), "message and receipt")
    assert b.of("on_friend_message") == [(connected.b_friend, Tox.MESSAGE_TYPE_NORMAL, "hi bob")]
    assert a.of("on_friend_read_receipt") == [(connected.a_friend, message_id)]


@pytest.mark.parametrize("sent,received", [
    (b"one\x00", "one"), (b"two\x00\x00", "two\x00"), ("caf\u00e9".encode(), "caf\u00e9"), (b"\x00", ""),
], ids=["trailing-nul", "two-nuls", "utf8", "only-nul"])
def test_message_nul_trim(connected, sent, received):
    send(connected, sent)
    connected.wait(lambda: connected.b.of("on_friend_message"), "the message")
    assert connected.b.of("on_friend_message")[0][2] == received


def test_no_event_lost_after_a_handler_raised(connected, unraisable):
    """Events of one iteration after a raising handler still run; iterate() raises the first."""
    a, b = connected.a, connected.b
    count = 6

    def handler(friend, kind, text):
        raise ValueError(text)

    b.handlers["on_friend_message"] = handler
    for i in range(count):
        send(connected, f"m{i}")
    raised = [str(e) for e in connected.wait_collecting(
        lambda: len(b.of("on_friend_message")) == count, "every message", errors=ValueError)]
    assert [args[2] for args in b.of("on_friend_message")] == [f"m{i}" for i in range(count)]
    reported = [str(u.exc_value) for u in unraisable]
    assert sorted(raised + reported) == [f"m{i}" for i in range(count)]
    # Each iterate() raised the first of its own events: raised ones keep their order.
    assert raised == sorted(raised, key=lambda m: int(m[1:]))


def test_handler_result_is_discarded_and_instance_attribute_handlers_run(connected):
    got = []
    connected.b.on_friend_message = lambda *args: got.append(args) or "ignored"
    try:
        send(connected, "via attribute")
        connected.wait(lambda: got, "the message")
    finally:
        del connected.b.on_friend_message
    assert got == [(connected.b_friend, Tox.MESSAGE_TYPE_NORMAL, "via attribute")]


def test_profile_change_events(connected):
    a, b = connected.a, connected.b
    a.self_set_name("Alice\u2603")
    a.self_set_status_message("out for lunch")
    a.self_set_status(Tox.USER_STATUS_AWAY)
    connected.wait(lambda: b.of("on_friend_name") and b.of("on_friend_status_message") and b.of("on_friend_status"),
                   "name, status message and status")
    assert b.of("on_friend_name")[-1] == (connected.b_friend, "Alice\u2603")
    assert b.of("on_friend_status_message")[-1] == (connected.b_friend, "out for lunch")
    assert b.of("on_friend_status")[-1] == (connected.b_friend, Tox.USER_STATUS_AWAY)
    assert b.friend_get_name(connected.b_friend) == "Alice\u2603"
    assert b.friend_get_name_size(connected.b_friend) == len("Alice\u2603".encode())
    assert b.friend_get_status_message(connected.b_friend) == "out for lunch"
    assert b.friend_get_status_message_size(connected.b_friend) == len("out for lunch")
    assert b.friend_get_status(connected.b_friend) == Tox.USER_STATUS_AWAY
    a.self_set_status(Tox.USER_STATUS_NONE)


def test_typing_events_are_bools(connected):
    a, b = connected.a, connected.b
    assert a.self_set_typing(connected.a_friend, 5) == 1
    connected.wait(lambda: b.of("on_friend_typing"), "typing on")
    assert b.of("on_friend_typing")[-1] == (connected.b_friend, True)
    assert b.friend_get_typing(connected.b_friend) is True
    assert a.self_set_typing(connected.a_friend, 0) == 1
    connected.wait(lambda: (connected.b_friend, False) in b.of("on_friend_typing"), "typing off")
    assert b.friend_get_typing(connected.b_friend) is False


def test_last_online_of_a_connected_friend(connected):
    pair = connected
    seen = pair.a.friend_get_last_online(pair.a_friend)
    assert isinstance(seen, datetime.datetime) and seen.tzinfo is None
    assert abs((datetime.datetime.now() - seen).total_seconds()) < 3600
