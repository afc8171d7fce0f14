"""Encrypted profiles: the module's passphrase functions and PassKey, on toxcore's format."""
import array
import gc

import pytest

import drellum
from drellum import OperationFailedError, PassKey, Tox
from conftest import fresh_options

PASSPHRASE = "correct h\u00f6rse"
DATA = bytes(range(256)) * 4

WRONG = "decryption failed: wrong passphrase"
SHORT = "decryption failed: the data is too short to be encrypted data"
FORMAT = "decryption failed: the data is not in toxcore's encrypted format"


@pytest.fixture(scope="module")
def key():
    return PassKey(PASSPHRASE)


@pytest.fixture(scope="module")
def encrypted():
    return drellum.pass_encrypt(DATA, PASSPHRASE)


# The same passphrase in every form a caller may hold it.
PASSPHRASES = [PASSPHRASE, PASSPHRASE.encode(), bytearray(PASSPHRASE.encode()), memoryview(PASSPHRASE.encode())]
PASSPHRASE_IDS = ["str", "bytes", "bytearray", "memoryview"]


@pytest.mark.parametrize("passphrase", PASSPHRASES, ids=PASSPHRASE_IDS)
def test_round_trip_through_the_functions_and_a_key(encrypted, passphrase):
    assert type(encrypted) is bytes and len(encrypted) == len(DATA) + 80
    assert drellum.is_data_encrypted(encrypted) and not drellum.is_data_encrypted(DATA)
    assert drellum.pass_decrypt(encrypted, passphrase) == DATA
    # A key derived again from the data's salt opens it; what a key encrypts the functions open.
    key = PassKey(passphrase, drellum.get_salt(encrypted))
    assert key.decrypt(encrypted) == DATA
    by_key = key.encrypt(DATA)
    assert by_key != encrypted and drellum.get_salt(by_key) == key.salt
    assert drellum.pass_decrypt(by_key, PASSPHRASE) == DATA


def test_key_salt(key):
    assert type(key.salt) is bytes and len(key.salt) == 32
    assert PassKey(PASSPHRASE).salt != key.salt  # a fresh random salt each time
    assert PassKey(PASSPHRASE, salt=key.salt).salt == key.salt
    assert PASSPHRASE not in repr(key) and PASSPHRASE.encode() not in repr(key).encode()
    # Each encryption is new (its own nonce) and carries the key's salt.
    first, second = key.encrypt(b"x"), key.encrypt(b"x")
    assert first != second and drellum.get_salt(first) == drellum.get_salt(second) == key.salt
    with pytest.raises(AttributeError):
        key.salt = bytes(32)


@pytest.mark.parametrize("data", [bytearray(DATA), memoryview(DATA), array.array("h", DATA),
                                  memoryview(b"-" + DATA + b"-")[1:-1]],
                         ids=["bytearray", "memoryview", "int16-array", "memoryview-slice"])
def test_any_contiguous_buffer_is_encrypted_as_its_bytes(key, data):
    assert key.decrypt(key.encrypt(data)) == DATA
    assert drellum.pass_decrypt(drellum.pass_encrypt(data, PASSPHRASE), PASSPHRASE) == DATA
    assert drellum.pass_decrypt(bytearray(key.encrypt(data)), PASSPHRASE) == DATA


@pytest.mark.parametrize("call", [
    lambda key, data: drellum.pass_encrypt(data, PASSPHRASE),
    lambda key, data: drellum.pass_decrypt(data, PASSPHRASE),
    lambda key, data: drellum.is_data_encrypted(data),
    lambda key, data: drellum.get_salt(data),
    lambda key, data: key.encrypt(data),
    lambda key, data: key.decrypt(data),
], ids=["pass_encrypt", "pass_decrypt", "is_data_encrypted", "get_salt", "key.encrypt", "key.decrypt"])
@pytest.mark.parametrize("data,error", [("text", TypeError), (memoryview(DATA)[::2], BufferError), (None, TypeError)],
                         ids=["str", "strided", "None"])
def test_data_must_be_contiguous_bytes(key, call, data, error):
    with pytest.raises(error):
        call(key, data)


def tampered(encrypted, at):
    data = bytearray(encrypted)
    data[at] ^= 1
    return bytes(data)


@pytest.mark.parametrize("make,passphrase,message,code", [
    (lambda e: e, "wrong", WRONG, 5),
    (lambda e: tampered(e, len(e) - 1), PASSPHRASE, WRONG, 5),  # the content fails its authentication
    (lambda e: tampered(e, 0), PASSPHRASE, FORMAT, 3),  # the magic number
    (lambda e: e[:80], PASSPHRASE, SHORT, 2),
    (lambda e: b"", PASSPHRASE, SHORT, 2),
    (lambda e: DATA, PASSPHRASE, FORMAT, 3),  # a plain profile
], ids=["wrong-passphrase", "altered", "bad-magic", "header-only", "empty", "not-encrypted"])
def test_decryption_says_what_is_wrong(encrypted, make, passphrase, message, code):
    data = make(encrypted)
    with pytest.raises(OperationFailedError, match=f"^{message}") as by_function:
        drellum.pass_decrypt(data, passphrase)
    assert by_function.value.code == code
    if code != 5:
        with pytest.raises(OperationFailedError, match=f"^{message}") as by_key:
            PassKey(passphrase).decrypt(data)
        assert by_key.value.code == code


def test_key_tells_another_salt_from_a_wrong_passphrase(encrypted):
    with pytest.raises(OperationFailedError, match="encrypted with another salt") as raised:
        PassKey(PASSPHRASE).decrypt(encrypted)
    assert raised.value.code is None
    with pytest.raises(OperationFailedError, match=f"^{WRONG}") as raised:
        PassKey("wrong", drellum.get_salt(encrypted)).decrypt(encrypted)
    assert raised.value.code == 5


@pytest.mark.parametrize("data", [b"", DATA[:80], DATA])
def test_salt_and_encryption_test_of_data_that_is_not_encrypted(data):
    assert drellum.is_data_encrypted(data) is False
    with pytest.raises(OperationFailedError, match="^failed to get salt: "):
        drellum.get_salt(data)


def test_empty_data_is_refused_by_toxcore(key):
    for encrypt in (lambda: drellum.pass_encrypt(b"", PASSPHRASE), lambda: key.encrypt(b"")):
        with pytest.raises(OperationFailedError, match="^encryption failed: the data is empty$") as raised:
            encrypt()
        assert raised.value.code == 1


@pytest.mark.parametrize("args,kwargs,error,match", [
    ((), {}, TypeError, "passphrase"),
    ((None,), {}, TypeError, "None"),
    ((PASSPHRASE, b"short"), {}, ValueError, "a salt is 32 bytes, not 5"),
    ((PASSPHRASE, "s" * 32), {}, TypeError, "str"),
    (("\ud800",), {}, UnicodeEncodeError, "surrogates"),
    ((PASSPHRASE,), {"pepper": b""}, TypeError, "pepper"),
])
def test_key_argument_errors(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        PassKey(*args, **kwargs)


def test_no_passphrase_or_data_is_kept_after_a_call(encrypted):
    """A bytearray cannot be resized while anything still holds its buffer."""
    passphrase, data = bytearray(PASSPHRASE.encode()), bytearray(DATA)
    key = PassKey(passphrase)
    drellum.pass_decrypt(drellum.pass_encrypt(data, passphrase), passphrase)
    key.decrypt(key.encrypt(data))
    for failing in (lambda: drellum.pass_decrypt(data, passphrase), lambda: key.decrypt(data),
                    lambda: PassKey(passphrase, bytearray(5)), lambda: drellum.get_salt(data)):
        with pytest.raises((OperationFailedError, ValueError)):
            failing()
    passphrase.extend(b"!")
    data.extend(b"!")
    del key
    gc.collect()


def test_encrypted_profile_round_trip(tox):
    """A bot's life: encrypt its profile with a key, restart from the file, the same node."""
    tox.self_set_name("secret bot")
    key = PassKey(PASSPHRASE)
    stored = key.encrypt(tox.get_savedata())
    assert drellum.is_data_encrypted(stored)
    # The restart: a new key from the stored salt.
    again = PassKey(PASSPHRASE, drellum.get_salt(stored))
    restored = Tox(fresh_options(savedata_data=again.decrypt(stored)))
    try:
        assert restored.self_get_address() == tox.self_get_address()
        assert restored.self_get_name() == "secret bot"
    finally:
        restored.kill()


def test_profile_encrypted_elsewhere_is_refused_until_decrypted(tox):
    stored = drellum.pass_encrypt(tox.get_savedata(), PASSPHRASE)
    with pytest.raises(OperationFailedError, match=r"^failed to initialize toxcore: 8$") as raised:
        Tox(fresh_options(savedata_data=stored))
    assert raised.value.code == 8  # toxcore's TOX_ERR_NEW_LOAD_ENCRYPTED
    node = Tox(fresh_options(savedata_data=drellum.pass_decrypt(stored, PASSPHRASE)))
    try:
        assert node.self_get_address() == tox.self_get_address()
    finally:
        node.kill()
