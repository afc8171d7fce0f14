"""Peers' texts that are not UTF-8: every event and getter delivers them, as str whose
surrogateescape encoding is the exact bytes sent, and sending such a str back sends those bytes."""
import pytest

import localnet
from drellum import OperationFailedError, Tox
from conftest import fresh_options

NORMAL = Tox.MESSAGE_TYPE_NORMAL
FILE_ID = "0123456789abcdef0123456789ABCDEF"


def raw(text):
    return text.encode("utf-8", "surrogateescape")


def text_of(data):
    return data.decode("utf-8", "surrogateescape")


@pytest.fixture(scope="module")
def conference(pair):
    """A conference of the shared pair: a's number, b's number, b's peer on a, a's peer on b."""
    a, b = pair.a, pair.b
    pair.wait(lambda: pair.a_friend in a.online and pair.b_friend in b.online, "the pair to be connected",
              timeout=90)
    ca = a.conference_new()
    invites = len(b.of("on_conference_invite"))
    a.conference_invite(pair.a_friend, ca)
    pair.wait(lambda: len(b.of("on_conference_invite")) > invites, "b's invitation")
    cb = b.conference_join(pair.b_friend, b.of("on_conference_invite")[-1][2])
    pair.wait(lambda: a.conference_peer_count(ca) == 2 and b.conference_peer_count(cb) == 2, "two peers on each")
    theirs = lambda node, number: next(p for p in range(2) if not node.conference_peer_number_is_ours(number, p))
    yield ca, cb, theirs(a, ca), theirs(b, cb)
    b.conference_delete(cb)
    a.conference_delete(ca)


class Ends:
    """One node of the pair with its friend number, conference number and the other's peer number."""

    def __init__(self, node, friend, conference, peer):
        self.node, self.friend, self.conference, self.peer = node, friend, conference, peer


def last(node, event, index, where=lambda args: True):
    texts = [args[index] for args in node.of(event) if where(args)]
    return texts[-1] if texts else None


# (what is sent, how the receiver sees it, how the sender sees its own text, or None)
SEND = {
    "message": lambda e, t: e.node.friend_send_message(e.friend, NORMAL, t),
    "name": lambda e, t: e.node.self_set_name(t),
    "status": lambda e, t: e.node.self_set_status_message(t),
    "file": lambda e, t: e.node.file_send(e.friend, Tox.FILE_KIND_DATA, 10, FILE_ID, t),
    "title": lambda e, t: e.node.conference_set_title(e.conference, t),
    "conference message": lambda e, t: e.node.conference_send_message(e.conference, NORMAL, t),
}
CASES = [
    ("on_friend_message", "message", b"\xff\xfeabc", lambda e: last(e.node, "on_friend_message", 2), None),
    ("on_friend_name", "name", b"\xe9t\xe9", lambda e: last(e.node, "on_friend_name", 1),
     lambda e: e.node.self_get_name()),
    ("friend_get_name", "name", b"Ren\xe9e \x80", lambda e: e.node.friend_get_name(e.friend), None),
    ("conference_peer_get_name", "name", b"\xc3(x\xc3",
     lambda e: e.node.conference_peer_get_name(e.conference, e.peer), None),
    ("on_friend_status_message", "status", b"caf\xe9 \xed\xa0\x80",
     lambda e: last(e.node, "on_friend_status_message", 1), lambda e: e.node.self_get_status_message()),
    ("friend_get_status_message", "status", b"\xf0\x9f\x98 cut",
     lambda e: e.node.friend_get_status_message(e.friend), None),
    ("on_file_recv", "file", b"r\xe9sum\xe9\xff.txt", lambda e: last(e.node, "on_file_recv", 4), None),
    ("conference_get_title", "title", b"Caf\xe9 \xfe", lambda e: e.node.conference_get_title(e.conference),
     lambda e: e.node.conference_get_title(e.conference)),
    ("on_conference_message", "conference message", b"\x80\x81 hi \xc0\xaf",
     lambda e: last(e.node, "on_conference_message", 3, lambda args: args[:2] == (e.conference, e.peer)), None),
]


@pytest.mark.parametrize("sent,data,seen,own", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_peer_text_that_is_not_utf8_arrives_and_echoes_back(connected, conference, sent, data, seen, own):
    ca, cb, b_on_a, a_on_b = conference
    a = Ends(connected.a, connected.a_friend, ca, b_on_a)
    b = Ends(connected.b, connected.b_friend, cb, a_on_b)
    names = a.node.self_get_name(), b.node.self_get_name()
    # A file offer under such a name can be answered: each side cancels what it is offered.
    for end in (a, b):
        end.node.handlers["on_file_recv"] = (
            lambda node: lambda friend, number, *_: node.file_control(friend, number, Tox.FILE_CONTROL_CANCEL))(end.node)
    try:
        SEND[sent](a, data)
        if own:
            assert own(a) == text_of(data) and raw(own(a)) == data
        connected.wait(lambda: seen(b) is not None and raw(seen(b)) == data, "b to get the text")
        received = seen(b)
        assert type(received) is str and received == text_of(data)

        # The echo: the str as received, sent back, is the same bytes.
        if seen(a) is not None and raw(seen(a)) == data:  # a text both share (the title): change it first
            SEND[sent](a, "changed")
            connected.wait(lambda: seen(b) == "changed", "b to see the change")
        SEND[sent](b, received)
        connected.wait(lambda: seen(a) is not None and raw(seen(a)) == data, "a to get the echo")
        if own:
            assert raw(own(b)) == data
    finally:
        for end, name in zip((a, b), names):
            end.node.self_set_name(name)
            end.node.self_set_status_message("")


def test_conference_peer_name_event_keeps_bytes(connected, conference):
    ca, cb, b_on_a, a_on_b = conference
    name = connected.a.self_get_name()
    try:
        connected.a.self_set_name(b"\xe9t\xe9")
        connected.wait(lambda: (cb, a_on_b, b"\xe9t\xe9") in connected.b.of("on_conference_peer_name"),
                       "the name as bytes")
    finally:
        connected.a.self_set_name(name)


def test_friend_request_that_is_not_utf8_and_connection_events_carry_bools(network):
    """A stranger's request: the bot gets the text and sends it back as its own request. Once they
    are friends, both sides' connection events carry True."""
    bot, stranger = network.node("bot"), network.node("stranger")
    data = b"hi \xff\xfe from \xe9"
    step = lambda: (bot.iterate(), stranger.iterate())
    try:
        bot_on_stranger = stranger.friend_add(bot.self_get_address(), data)
        localnet.wait_until(lambda: bot.requests, 60, "the bot to get the request", step=step, interval=0.002)
        key, message = bot.requests[-1]
        assert key == stranger.self_get_keys()[0] and message == text_of(data)

        # The stranger forgets the bot, so that the bot's request with the same text reaches it.
        stranger.friend_delete(bot_on_stranger)
        stranger_on_bot = bot.friend_add(stranger.self_get_address(), message)
        localnet.wait_until(lambda: stranger.requests, 60, "the stranger to get the bot's request", step=step,
                            interval=0.002)
        assert raw(stranger.requests[-1][1]) == data

        bot_on_stranger = stranger.friend_add_norequest(stranger.requests[-1][0])
        localnet.wait_until(lambda: stranger_on_bot in bot.online and bot_on_stranger in stranger.online, 60,
                            "the bot and the stranger to connect", step=step, interval=0.002)
        for node, friend in ((bot, stranger_on_bot), (stranger, bot_on_stranger)):
            statuses = [args for args in node.of("on_friend_connection_status") if args[0] == friend]
            assert statuses and all(status is True for _, status in statuses)
    finally:
        bot.kill()
        stranger.kill()


# Every method that takes a peer's kind of text; TEXT stands for the text argument.
TEXT_ARGUMENTS = [
    ("self_set_name", ("TEXT",)), ("self_set_status_message", ("TEXT",)),
    ("friend_add", ("ADDRESS", "TEXT")), ("friend_send_message", (0, NORMAL, "TEXT")),
    ("conference_set_title", ("CONFERENCE", "TEXT")), ("conference_send_message", ("CONFERENCE", NORMAL, "TEXT")),
    ("file_send", (0, Tox.FILE_KIND_DATA, 10, FILE_ID, "TEXT")),
]


@pytest.fixture
def local():
    node, other = Tox(fresh_options()), Tox(fresh_options())
    yield node, other
    node.kill()
    other.kill()


@pytest.mark.parametrize("method,args", TEXT_ARGUMENTS, ids=[m for m, _ in TEXT_ARGUMENTS])
@pytest.mark.parametrize("text,error", [
    ("\udce9t\udce9", None),             # escaped bytes, as peer texts arrive: encoded back
    (b"\xe9t\xe9", None),                # bytes, passed unchanged
    ("caf\u00e9", None),
    ("\ud800", UnicodeEncodeError),       # a lone surrogate that stands for no byte
    ("x\udc7f", UnicodeEncodeError),      # an escape of an ASCII byte, which surrogateescape never makes
    (bytearray(b"abc"), TypeError),
    (memoryview(b"abc"), TypeError),
    (None, TypeError),
], ids=["escaped", "bytes", "utf8", "surrogate", "escaped-ascii", "bytearray", "memoryview", "none"])
def test_text_arguments(local, method, args, text, error):
    node, other = local
    conference = node.conference_new()
    fill = {"TEXT": text, "ADDRESS": other.self_get_address(), "CONFERENCE": conference}
    call = lambda: getattr(node, method)(*(fill.get(a, a) if isinstance(a, str) else a for a in args))
    if error:
        with pytest.raises(error, match="^text must be str or read-only bytes-like object, not "
                           if error is TypeError else "surrogates not allowed"):
            call()
        return
    try:
        call()
    except OperationFailedError:
        # No friend to send to, no peer in the conference: the text was still taken.
        assert method in ("friend_send_message", "file_send", "conference_send_message")
    if method in ("self_set_name", "self_set_status_message", "conference_set_title"):
        got = {"self_set_name": node.self_get_name, "self_set_status_message": node.self_get_status_message,
               "conference_set_title": lambda: node.conference_get_title(conference)}[method]()
        expected = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
        assert raw(got) == expected


@pytest.mark.parametrize("tail", ["t", "\u00e9", "\u20ac", "\U0001F600"], ids=["ascii", "2-bytes", "3-bytes",
                                                                             "4-bytes"])
def test_full_status_message_comes_back_whole(connected, tail):
    a, b = connected.a, connected.b
    text = "s" * (1007 - len(tail.encode())) + tail
    assert len(text.encode()) == 1007
    try:
        assert a.self_set_status_message(text) is True
        assert a.self_get_status_message() == text and a.self_get_status_message_size() == 1007
        connected.wait(lambda: (connected.b_friend, text) in b.of("on_friend_status_message"), "the long status")
        assert b.friend_get_status_message_size(connected.b_friend) == 1007
        assert b.friend_get_status_message(connected.b_friend) == text
        with pytest.raises(OperationFailedError, match="^failed to set status_message$"):
            a.self_set_status_message(text + "x")
    finally:
        a.self_set_status_message("")
