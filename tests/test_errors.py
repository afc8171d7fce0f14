"""OperationFailedError's message, code and reason at every raising site."""
import functools
import operator

import pytest

import drellum
import localnet
from drellum import OperationFailedError, Tox, ToxAV
from conftest import fresh_options

OTHER_KEY = bytes(range(1, 33))


def address_of(key, nospam=b"\x01\x02\x03\x04", checksum=None):
    """A toxcore address: key, nospam and the XOR of their byte pairs (or a given checksum)."""
    body = key + nospam
    if checksum is None:
        checksum = bytes(functools.reduce(operator.xor, body[i::2]) for i in (0, 1))
    return (body + checksum).hex().upper()


class Env:
    """One offline node with an offline friend and a conference of its own, and a ToxAV."""

    def __init__(self, tox):
        self.tox = tox
        self.friend = tox.friend_add_norequest(OTHER_KEY.hex())
        self.conference = tox.conference_new()
        self.av = ToxAV(tox)


@pytest.fixture(scope="module")
def env():
    tox = Tox(fresh_options())
    yield Env(tox)
    tox.kill()


def start_on_taken_port(env):
    Tox(fresh_options(start_port=env.tox.self_get_udp_port(), end_port=env.tox.self_get_udp_port()))


PCM = bytes(960 * 2)
RGB = bytes(16 * 16 * 3)

# (id, call, message, code, reason); "F" stands for the offline friend, "C" for the conference.
FAILURES = [
    ("new-port-taken", start_on_taken_port, "failed to initialize toxcore: 3", 3, "PORT_ALLOC"),
    ("new-bad-savedata", lambda e: Tox(fresh_options(savedata_data=b"\x5a" * 300)),
     "failed to initialize toxcore: 9", 9, "LOAD_BAD_FORMAT"),
    ("new-encrypted-savedata", lambda e: Tox(fresh_options(savedata_data=drellum.pass_encrypt(b"x" * 10, "pw"))),
     "failed to initialize toxcore: 8", 8, "LOAD_ENCRYPTED"),
    ("friend_add-own", lambda e: e.tox.friend_add(e.tox.self_get_address(), "hi"), "user's own key", 4, "OWN_KEY"),
    ("friend_add-checksum", lambda e: e.tox.friend_add(address_of(bytes(32), checksum=b"\0\1"), "hi"),
     "bad checksum in address", 6, "BAD_CHECKSUM"),
    ("friend_add-empty", lambda e: e.tox.friend_add(address_of(bytes(32)), ""), "no message specified", 3,
     "NO_MESSAGE"),
    ("friend_add-long", lambda e: e.tox.friend_add(address_of(bytes(32)), "x" * 1017), "message too long", 2,
     "TOO_LONG"),
    ("friend_add-twice", lambda e: e.tox.friend_add(address_of(OTHER_KEY), "hi"),
     "friend request already sent or already a friend", 5, "ALREADY_SENT"),
    ("friend_add_norequest-own", lambda e: e.tox.friend_add_norequest(e.tox.self_get_address()),
     "failed to add friend: 4", 4, "OWN_KEY"),
    ("friend_by_public_key", lambda e: e.tox.friend_by_public_key("AB" * 32), "no such friend", 2, "NOT_FOUND"),
    ("friend_get_public_key", lambda e: e.tox.friend_get_public_key(99), "no such friend", 1, "FRIEND_NOT_FOUND"),
    ("friend_delete", lambda e: e.tox.friend_delete(99), "failed to delete friend", 1, "FRIEND_NOT_FOUND"),
    ("send-no-friend", lambda e: e.tox.friend_send_message(99, 0, "hi"), "failed to send message", 2,
     "FRIEND_NOT_FOUND"),
    ("send-offline", lambda e: e.tox.friend_send_message(e.friend, 0, "hi"), "failed to send message", 3,
     "FRIEND_NOT_CONNECTED"),
    ("send-too-long", lambda e: e.tox.friend_send_message(e.friend, 0, "x" * 1373), "failed to send message", 5,
     "TOO_LONG"),
    ("send-empty", lambda e: e.tox.friend_send_message(e.friend, 0, ""), "failed to send message", 6, "EMPTY"),
    ("send-bad-type", lambda e: e.tox.friend_send_message(e.friend, 2, "hi"), "failed to send message", None, None),
    ("self_set_name", lambda e: e.tox.self_set_name("x" * 129), "failed to set_name", 2, "TOO_LONG"),
    ("self_set_status_message", lambda e: e.tox.self_set_status_message("x" * 1008), "failed to set status_message",
     2, "TOO_LONG"),
    ("friend_get_name", lambda e: e.tox.friend_get_name(99), "failed to get name", 2, "FRIEND_NOT_FOUND"),
    ("friend_get_name_size", lambda e: e.tox.friend_get_name_size(99), "failed to get name size", 2,
     "FRIEND_NOT_FOUND"),
    ("bootstrap", lambda e: e.tox.bootstrap("127.0.0.1", 0, "AB" * 32), "failed to resolve address", 3, "BAD_PORT"),
    ("add_tcp_relay", lambda e: e.tox.add_tcp_relay("127.0.0.1", 0, "AB" * 32), "failed to add tcp relay", 3,
     "BAD_PORT"),
    ("self_get_tcp_port", lambda e: e.tox.self_get_tcp_port(),
     "failed to get the TCP port: not bound (no tcp_port in the options)", 1, "NOT_BOUND"),
    ("conference_set_title", lambda e: e.tox.conference_set_title(99, "t"), "failed to set the conference title", 1,
     "CONFERENCE_NOT_FOUND"),
    ("conference_get_type", lambda e: e.tox.conference_get_type(99), "failed to get conference type", 1,
     "CONFERENCE_NOT_FOUND"),
    ("conference_delete", lambda e: e.tox.conference_delete(99), "failed to delete conference", 1,
     "CONFERENCE_NOT_FOUND"),
    ("conference_peer_get_name", lambda e: e.tox.conference_peer_get_name(e.conference, 99),
     "failed to get conference peer name", 2, "PEER_NOT_FOUND"),
    ("conference_invite", lambda e: e.tox.conference_invite(e.friend, 99), "failed to invite friend", 1,
     "CONFERENCE_NOT_FOUND"),
    ("conference_join", lambda e: e.tox.conference_join(e.friend, b"short"), "failed to join conference", 1,
     "INVALID_LENGTH"),
    ("conference_send_message", lambda e: e.tox.conference_send_message(99, 0, "hi"),
     "failed to send conference message", 1, "CONFERENCE_NOT_FOUND"),
    ("conference_peer_count", lambda e: e.tox.conference_peer_count(99), "failed to get conference peer count", 1,
     "CONFERENCE_NOT_FOUND"),
    ("conference_peer_number_is_ours", lambda e: e.tox.conference_peer_number_is_ours(e.conference, 99),
     "failed to check if peer number is ours", 2, "PEER_NOT_FOUND"),
    ("conference_by_id", lambda e: e.tox.conference_by_id("00" * 32), "no conference with that id", 2, "NOT_FOUND"),
    ("conference_peer_get_public_key", lambda e: e.tox.conference_peer_get_public_key(99, 0),
     "failed to get conference peer public key: no such conference", 1, "CONFERENCE_NOT_FOUND"),
    ("conference_offline_peer_count", lambda e: e.tox.conference_offline_peer_count(99),
     "failed to get conference offline peer count: no such conference", 1, "CONFERENCE_NOT_FOUND"),
    ("conference_offline_peer_get_name", lambda e: e.tox.conference_offline_peer_get_name(e.conference, 99),
     "failed to get conference offline peer name: no such peer", 2, "PEER_NOT_FOUND"),
    ("conference_set_max_offline", lambda e: e.tox.conference_set_max_offline(99, 1),
     "failed to set the conference's offline peer count: no such conference", 1, "CONFERENCE_NOT_FOUND"),
    ("conference_get_id", lambda e: e.tox.conference_get_id(99), "failed to get conference id: no such conference",
     None, None),
    ("file_send-no-friend", lambda e: e.tox.file_send(99, 0, 10, "x" * 32, "f"), "tox_file_send() failed: 2", 2,
     "FRIEND_NOT_FOUND"),
    ("file_send-offline", lambda e: e.tox.file_send(e.friend, 0, 10, bytes(32), "f"), "tox_file_send() failed: 3",
     3, "FRIEND_NOT_CONNECTED"),
    ("file_send-short-id", lambda e: e.tox.file_send(e.friend, 0, 10, "x" * 31, "f"),
     "file_id must be at least 32 bytes in UTF-8, got 31", None, None),
    ("file_control", lambda e: e.tox.file_control(99, 0, Tox.FILE_CONTROL_RESUME), "tox_file_control() failed", 1,
     "FRIEND_NOT_FOUND"),
    ("file_send_chunk", lambda e: e.tox.file_send_chunk(e.friend, 0, 0, b"d"), "tox_file_send_chunk() failed:3", 3,
     "FRIEND_NOT_CONNECTED"),
    ("file_seek", lambda e: e.tox.file_seek(99, 0, 0), "tox_file_seek() failed: 1", 1, "FRIEND_NOT_FOUND"),
    ("file_get_file_id", lambda e: e.tox.file_get_file_id(e.friend, 0), "tox_file_get_file_id() failed: 3", 3,
     "NOT_FOUND"),
    ("lossy_packet", lambda e: e.tox.friend_send_lossy_packet(e.friend, b"\xc8x"),
     "failed to send lossy packet: the friend is not connected", 3, "FRIEND_NOT_CONNECTED"),
    ("lossless_packet", lambda e: e.tox.friend_send_lossless_packet(99, b"\xa0x"),
     "failed to send lossless packet: no such friend", 2, "FRIEND_NOT_FOUND"),
    ("av-call", lambda e: e.av.call(99, 48, 0), "toxav call error: 3", 3, "FRIEND_NOT_FOUND"),
    ("av-call-offline", lambda e: e.av.call(e.friend, 48, 0), "toxav call error: 4", 4, "FRIEND_NOT_CONNECTED"),
    ("av-answer", lambda e: e.av.answer(e.friend, 48, 0), "toxav answer error: 4", 4, "FRIEND_NOT_CALLING"),
    ("av-call_control", lambda e: e.av.call_control(e.friend, ToxAV.CALL_CONTROL_RESUME),
     "toxav call control error: 3", 3, "FRIEND_NOT_IN_CALL"),
    ("av-audio_set_bit_rate", lambda e: e.av.audio_set_bit_rate(99, 48), "toxav bit rate set error: 3", 3,
     "FRIEND_NOT_FOUND"),
    ("av-video_set_bit_rate", lambda e: e.av.video_set_bit_rate(e.friend, 100), "toxav bit rate set error: 4", 4,
     "FRIEND_NOT_IN_CALL"),
    ("av-audio_send_frame", lambda e: e.av.audio_send_frame(e.friend, PCM, 960, 1, 48000),
     "toxav audio send frame error: 3", 3, "FRIEND_NOT_IN_CALL"),
    ("av-video_send_frame", lambda e: e.av.video_send_frame(99, 16, 16, RGB), "toxav video send frame error: 2", 2,
     "FRIEND_NOT_FOUND"),
    ("av-join_av_groupchat", lambda e: e.av.join_av_groupchat(e.friend, b"short"), "toxav join av groupchat error.",
     None, None),
    ("pass_decrypt-passphrase", lambda e: drellum.pass_decrypt(drellum.pass_encrypt(b"data", "right"), "wrong"),
     "decryption failed: wrong passphrase (or the encrypted data was altered)", 5, "FAILED"),
    ("pass_decrypt-short", lambda e: drellum.pass_decrypt(b"x" * 80, "pw"),
     "decryption failed: the data is too short to be encrypted data (damaged, or not encrypted)", 2,
     "INVALID_LENGTH"),
    ("pass_encrypt-empty", lambda e: drellum.pass_encrypt(b"", "pw"), "encryption failed: the data is empty", 1,
     "NULL"),
    ("get_salt", lambda e: drellum.get_salt(b"x" * 100),
     "failed to get salt: the data is not in toxcore's encrypted format (damaged, or not encrypted)", 2,
     "BAD_FORMAT"),
]


@pytest.mark.parametrize("call,message,code,reason", [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_failure_names_toxcores_reason(env, call, message, code, reason):
    with pytest.raises(OperationFailedError) as raised:
        call(env)
    error = raised.value
    assert (str(error), error.args, error.code, error.reason) == (message, (message,), code, reason)


def test_class_attributes_are_none():
    assert OperationFailedError.code is None and OperationFailedError.reason is None
    assert "reason" not in vars(OperationFailedError("made by hand")) and OperationFailedError("x").reason is None


def test_killed_guard_has_no_code():
    tox = Tox(fresh_options())
    tox.kill()
    with pytest.raises(OperationFailedError) as raised:
        tox.friend_send_message(0, 0, "hi")
    assert (str(raised.value), raised.value.code, raised.value.reason) == ("toxcore object killed.", None, None)


def test_full_send_queue_says_sendq(network):
    """A connected friend whose link is not drained: toxcore refuses with SENDQ, told apart
    from an offline friend. Two nodes of its own: the flood must not reach the shared pair."""
    a, b = network.node("flooder"), network.node("flooded")
    a_friend, _ = localnet.befriend(a, b)
    raised = None
    for _ in range(100_000):
        try:
            a.friend_send_message(a_friend, Tox.MESSAGE_TYPE_NORMAL, "x" * 1372)
        except OperationFailedError as e:
            raised = e
            break
    assert raised is not None, "100000 messages were queued without a full queue"
    assert (str(raised), raised.code, raised.reason) == ("failed to send message", 4, "SENDQ")
    for node in (a, b):
        node.kill()


@pytest.mark.parametrize("call,message,code,reason", [
    (lambda tox, friend: tox.friend_delete(99), "failed to delete friend", 1, "FRIEND_NOT_FOUND"),
    (lambda tox, friend: tox.conference_delete(99), "failed to delete conference", 1, "CONFERENCE_NOT_FOUND"),
    (lambda tox, friend: tox.file_control(99, 0, Tox.FILE_CONTROL_CANCEL), "tox_file_control() failed", 1,
     "FRIEND_NOT_FOUND"),
    (lambda tox, friend: tox.file_control(friend, 99, Tox.FILE_CONTROL_CANCEL), "tox_file_control() failed", 3,
     "NOT_FOUND"),
], ids=["friend_delete", "conference_delete", "file_control-friend", "file_control-file"])
def test_refusals_inside_a_handler_carry_toxcores_code(connected, call, message, code, reason):
    """Inside a handler these are refused before toxcore is asked (the ending waits for the
    iterate to return): with the code toxcore would have given."""
    raised = []

    def handler(friend, kind, text):
        try:
            call(connected.b, connected.b_friend)
        except OperationFailedError as e:
            raised.append(e)

    connected.b.handlers["on_friend_message"] = handler
    connected.a.friend_send_message(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, "go")
    connected.wait(lambda: raised, "the handler's refusal")
    assert [(str(e), e.code, e.reason) for e in raised] == [(message, code, reason)]
