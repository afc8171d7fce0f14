import pytest

from drellum import OperationFailedError, Tox
from conftest import fresh_options


def test_save_and_restore(tox):
    friend = Tox(fresh_options())
    try:
        tox.friend_add(friend.self_get_address(), "hi")
    finally:
        friend.kill()
    tox.self_set_name("saved")
    tox.self_set_nospam(0x12345678)
    size = tox.get_savedata_size()
    data = tox.get_savedata()
    assert isinstance(data, bytes) and len(data) == size
    restored = Tox(fresh_options(savedata_data=data))
    try:
        assert restored.self_get_address() == tox.self_get_address()
        assert restored.self_get_keys() == tox.self_get_keys()
        assert restored.self_get_name() == "saved"
        assert restored.self_get_friend_list() == tox.self_get_friend_list() == [0]
        assert restored.friend_get_public_key(0) == tox.friend_get_public_key(0)
    finally:
        restored.kill()


def test_empty_savedata_makes_a_fresh_identity(tox):
    fresh = Tox(fresh_options(savedata_data=b""))
    try:
        assert fresh.self_get_address() != tox.self_get_address()
    finally:
        fresh.kill()


@pytest.mark.parametrize("make", [
    lambda good: b"\x5a" * 300,
    lambda good: good[:20],
    lambda good: good[:8] + b"\xff" * 40,
], ids=["junk", "truncated", "bad-section"])
def test_unreadable_savedata_fails_instead_of_losing_the_identity(tox, make):
    """toxcore falls back to a new identity for save data it cannot load: refuse that."""
    data = make(tox.get_savedata())
    with pytest.raises(OperationFailedError, match=r"^failed to initialize toxcore: \d+$"):
        Tox(fresh_options(savedata_data=data))
