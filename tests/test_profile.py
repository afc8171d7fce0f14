import functools
import operator
import re

import pytest

from drellum import OperationFailedError, Tox

HEX = re.compile(r"^[0-9A-F]+$")


def xor(values: bytes) -> int:
    return functools.reduce(operator.xor, values, 0)


def test_address_and_keys(tox):
    address = tox.self_get_address()
    public, secret = tox.self_get_keys()
    assert len(address) == 76 and HEX.match(address)
    assert len(public) == len(secret) == 64 and HEX.match(public) and HEX.match(secret)
    assert address[:64] == public and public != secret
    assert int(address[64:72], 16) == tox.self_get_nospam()


@pytest.mark.parametrize("value,stored", [(0, 0), (0xDEADBEEF, 0xDEADBEEF), (-1, 0xFFFFFFFF), (2 ** 32 + 5, 5)])
def test_nospam(tox, value, stored):
    tox.self_set_nospam(1234567)
    # Values read before the change must not stick.
    assert tox.self_get_nospam() == 1234567 and tox.self_get_address()[64:72] == f"{1234567:08X}"
    assert tox.self_set_nospam(value) is None
    assert tox.self_get_nospam() == stored
    address = tox.self_get_address()
    assert address[64:72] == f"{stored:08X}" and address[:64] == tox.self_get_keys()[0]
    checksum = bytes.fromhex(address[72:])
    raw = bytes.fromhex(address[:72])
    assert checksum == bytes([xor(raw[0::2]), xor(raw[1::2])])


def test_name(tox):
    assert tox.self_get_name() == "" and tox.self_get_name_size() == 0
    assert tox.self_set_name("Zo\u00eb") is True
    assert tox.self_get_name() == "Zo\u00eb" and tox.self_get_name_size() == 4
    assert tox.self_set_name(b"bytes name") is True and tox.self_get_name() == "bytes name"
    full = "n" * 128
    assert tox.self_set_name(full) is True
    assert tox.self_get_name() == full and tox.self_get_name_size() == 128
    with pytest.raises(OperationFailedError, match="^failed to set_name$"):
        tox.self_set_name("n" * 129)
    assert tox.self_get_name() == full


def test_status_message(tox):
    assert tox.self_get_status_message() == "" and tox.self_get_status_message_size() == 0
    assert tox.self_set_status_message("away \u2708") is True
    assert tox.self_get_status_message() == "away \u2708"
    full = "m" * 1006 + "!"
    assert tox.self_set_status_message(full) is True
    assert tox.self_get_status_message_size() == 1007
    assert tox.self_get_status_message() == full
    with pytest.raises(OperationFailedError, match="^failed to set status_message$"):
        tox.self_set_status_message("m" * 1008)
    assert tox.self_get_status_message() == full


def test_status(tox):
    assert tox.self_get_status() == Tox.USER_STATUS_NONE
    assert tox.self_set_status(Tox.USER_STATUS_BUSY) is None
    assert tox.self_get_status() == 2


@pytest.mark.parametrize("is_typing", [0, 1, 7])
def test_typing_to_a_stranger_is_refused_with_zero(tox, is_typing):
    assert tox.self_set_typing(0, is_typing) == 0


def test_alone(tox):
    assert tox.self_get_friend_list_size() == 0 and tox.self_get_friend_list() == []
    assert tox.self_get_connection_status() == Tox.CONNECTION_NONE


@pytest.mark.parametrize("call,args,error", [
    ("self_set_name", (1,), TypeError), ("self_set_name", ("\ud800",), UnicodeEncodeError),
    ("self_set_status", (2 ** 31,), OverflowError), ("self_set_status", ("1",), TypeError),
    ("self_set_nospam", (1.0,), TypeError), ("self_set_typing", (0,), TypeError),
    ("self_set_status_message", (None,), TypeError),
])
def test_argument_errors(tox, call, args, error):
    with pytest.raises(error):
        getattr(tox, call)(*args)
