import pytest

from drellum import OperationFailedError, Tox
from conftest import fresh_options


@pytest.fixture
def other():
    node = Tox(fresh_options())
    yield node
    node.kill()


def corrupt_checksum(address):
    last = "0" if address[-1] != "0" else "1"
    return address[:-1] + last


def test_add_with_request(tox, other):
    address = other.self_get_address()
    number = tox.friend_add(address, "hi")
    assert number == 0 and tox.friend_exists(0) is True
    assert tox.self_get_friend_list() == [0] and tox.self_get_friend_list_size() == 1
    assert tox.friend_get_public_key(0) == other.self_get_keys()[0]
    assert tox.friend_by_public_key(address[:64].lower()) == 0
    assert tox.friend_get_connection_status(0) is False
    assert tox.friend_get_last_online(0) is None
    assert tox.friend_get_typing(0) is False
    with pytest.raises(OperationFailedError, match="^failed to send message$"):
        tox.friend_send_message(0, Tox.MESSAGE_TYPE_NORMAL, "not connected yet")
    with pytest.raises(OperationFailedError, match="^friend request already sent or already a friend$"):
        tox.friend_add(address, "again")
    assert tox.friend_delete(0) is True
    assert tox.friend_exists(0) is False and tox.self_get_friend_list() == []


@pytest.mark.parametrize("mangle,message,error", [
    (lambda own, other: own, "hi", "user's own key"),
    (lambda own, other: corrupt_checksum(other), "hi", "bad checksum in address"),
    (lambda own, other: other, "", "no message specified"),
    (lambda own, other: other, "x" * 1017, "message too long"),
], ids=["own-key", "bad-checksum", "no-message", "too-long"])
def test_add_errors(tox, other, mangle, message, error):
    with pytest.raises(OperationFailedError, match=f"^{error}$"):
        tox.friend_add(mangle(tox.self_get_address(), other.self_get_address()), message)


@pytest.mark.parametrize("length", [76, 64, 70], ids=["address", "public-key", "between"])
def test_add_norequest_takes_address_or_key(tox, other, length):
    text = other.self_get_address()[:length]
    number = tox.friend_add_norequest(text)
    assert tox.friend_by_public_key(other.self_get_address()[:64]) == number
    with pytest.raises(OperationFailedError, match=r"^failed to add friend: 5$"):
        tox.friend_add_norequest(text)


def test_add_norequest_own_key(tox):
    with pytest.raises(OperationFailedError, match=r"^failed to add friend: 4$"):
        tox.friend_add_norequest(tox.self_get_address())


@pytest.mark.parametrize("call,text", [
    ("friend_add", "AB" * 37), ("friend_add_norequest", "AB" * 31 + "A"), ("friend_by_public_key", "AB" * 31),
    ("friend_add", b""),
])
def test_short_hex_texts_are_refused(tox, call, text):
    args = (text, "hi") if call == "friend_add" else (text,)
    with pytest.raises(OperationFailedError, match="must be at least (76|64) hexadecimal characters"):
        getattr(tox, call)(*args)
    assert tox.self_get_friend_list() == []


@pytest.mark.parametrize("call,args,outcome", [
    ("friend_send_message", (0, 0, "x"), "failed to send message"),
    ("friend_delete", (0,), "failed to delete friend"),
    ("friend_get_name", (0,), "failed to get name"),
    ("friend_get_name_size", (0,), "failed to get name size"),
    ("friend_get_public_key", (0,), "no such friend"),
    ("friend_by_public_key", ("00" * 32,), "no such friend"),
    ("friend_get_status_message_size", (0,), -1),
    ("friend_get_status_message", (0,), ""),
    ("friend_exists", (0,), False),
    ("friend_get_connection_status", (0,), False),
    ("friend_get_typing", (-1,), False),
])
def test_unknown_friend(tox, call, args, outcome):
    if isinstance(outcome, str) and call not in ("friend_get_status_message",):
        with pytest.raises(OperationFailedError, match=f"^{outcome}$"):
            getattr(tox, call)(*args)
    else:
        assert getattr(tox, call)(*args) == outcome


@pytest.mark.parametrize("call,args,error", [
    ("friend_add", (1, "hi"), TypeError), ("friend_add", ("00" * 38,), TypeError),
    ("friend_delete", (2 ** 31,), OverflowError), ("friend_send_message", (0, 0, None), TypeError),
    ("friend_by_public_key", (bytearray(b"00" * 32),), TypeError),
])
def test_argument_errors(tox, call, args, error):
    with pytest.raises(error):
        getattr(tox, call)(*args)


@pytest.mark.parametrize("kind", [2, 7, -1, 2 ** 31 - 1])
def test_unknown_message_type_to_a_connected_friend_fails_cleanly(connected, kind):
    # toxcore itself would abort the process on such a type.
    with pytest.raises(OperationFailedError, match="^failed to send message$"):
        connected.a.friend_send_message(connected.a_friend, kind, "x")
