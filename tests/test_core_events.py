import drellum
from drellum import Tox


def test_message_and_receipt(connected):
    a, b = connected.a, connected.b
    message_id = a.friend_send_message(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, "hi bob")
    connected.wait(lambda: b.of("on_friend_message") and a.of("on_friend_read_receipt"), "message and receipt")
    assert b.of("on_friend_message") == [(connected.b_friend, Tox.MESSAGE_TYPE_NORMAL, "hi bob")]
    assert a.of("on_friend_read_receipt") == [(connected.a_friend, message_id)]
