import array
import hashlib
import random
import time

import pytest

import drellum
import localnet
from drellum import OperationFailedError, Tox

RESUME, PAUSE, CANCEL = Tox.FILE_CONTROL_RESUME, Tox.FILE_CONTROL_PAUSE, Tox.FILE_CONTROL_CANCEL
FILE_ID = "0123456789abcdef0123456789ABCDEF"
DATA = random.Random(3).randbytes(2 << 20)


def hex_of(file_id):
    """The id toxcore gets: a str's first 32 bytes (lone surrogates as the bytes they stand for)."""
    raw = file_id.encode("utf-8", "surrogateescape")[:32] if isinstance(file_id, str) else bytes(file_id)
    return raw.hex().upper()


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Sender:
    """Answers a node's chunk requests from `data`."""

    def __init__(self, node, data=DATA, chunk=lambda data, start, end: data[start:end]):
        self.requests = {}  # file number -> positions asked for, in order
        self.done = set()   # file numbers whose end toxcore reported (a request of length 0)

        def request(friend, number, position, length):
            if length == 0:
                self.done.add(number)
                return
            self.requests.setdefault(number, []).append(position)
            assert node.file_send_chunk(friend, number, position, chunk(data, position, position + length)) is True

        node.handlers["on_file_chunk_request"] = request


class Receiver:
    """Collects what a node receives, by file number; `accept` resumes every offer at once."""

    def __init__(self, node, accept=True):
        self.offers = {}  # file number -> (friend, kind, size, name); numbers of ended transfers come back
        self.start = {}   # file number -> position of the first chunk
        self.data = {}    # file number -> bytes received, from start on
        self.ends = {}    # file number -> position of the end (the chunk without data)

        def offer(friend, number, kind, size, name):
            self.offers[number] = (friend, kind, size, name)
            if accept:
                assert node.file_control(friend, number, RESUME) is True

        def chunk(friend, number, position, data):
            if data is None:
                self.ends[number] = position
                return
            got = self.data.setdefault(number, bytearray())
            start = self.start.setdefault(number, position)
            if position != start + len(got):
                raise AssertionError(f"chunk at {position} after {start + len(got)} bytes")
            got += data

        node.handlers["on_file_recv"] = offer
        node.handlers["on_file_recv_chunk"] = chunk

    def offered(self):
        return next(iter(self.offers))

    def forget(self, number):
        for record in (self.offers, self.start, self.data, self.ends):
            record.pop(number, None)


def move(net, pred, what, timeout=60.0):
    """Iterate the pair without pauses: chunks flow as fast as toxcore lets them."""
    localnet.wait_until(pred, timeout, what, step=net.iterate, interval=0)


def ends(net, direction):
    if direction == "a-to-b":
        return net.a, net.b, net.a_friend, net.b_friend
    return net.b, net.a, net.b_friend, net.a_friend


@pytest.mark.parametrize("direction", ["a-to-b", "b-to-a"])
def test_file_arrives_whole(connected, direction):
    src, dst, friend, back = ends(connected, direction)
    sender, receiver = Sender(src), Receiver(dst)
    number = src.file_send(friend, Tox.FILE_KIND_DATA, len(DATA), FILE_ID, "data \u00fc.bin")
    assert number >= 0
    move(connected, lambda: receiver.offers, "the offer")
    incoming = receiver.offered()
    assert receiver.offers[incoming] == (back, Tox.FILE_KIND_DATA, len(DATA), "data \u00fc.bin")
    assert src.file_get_file_id(friend, number) == hex_of(FILE_ID) == dst.file_get_file_id(back, incoming)
    move(connected, lambda: incoming in receiver.ends and number in sender.done, "the whole file and its end")
    assert receiver.start[incoming] == 0 and receiver.ends[incoming] == len(DATA)
    assert sha(receiver.data[incoming]) == sha(DATA)
    assert (back, incoming, len(DATA), None) in dst.of("on_file_recv_chunk")
    assert src.of("on_file_recv_control") == [(friend, number, RESUME)]
    assert sender.requests[number][0] == 0
    # Finished transfers are gone.
    with pytest.raises(OperationFailedError, match=r"^tox_file_get_file_id\(\) failed: 3$"):
        src.file_get_file_id(friend, number)


def test_pause_and_resume(connected):
    a, b = connected.a, connected.b
    sender, receiver = Sender(a), Receiver(b)
    number = a.file_send(connected.a_friend, Tox.FILE_KIND_DATA, len(DATA), FILE_ID, "paused.bin")
    move(connected, lambda: sum(map(len, receiver.data.values())) > 100_000, "the first 100 kB")
    incoming = receiver.offered()
    assert b.file_control(connected.b_friend, incoming, PAUSE) is True
    with pytest.raises(OperationFailedError, match=r"^tox_file_control\(\) failed$"):
        b.file_control(connected.b_friend, incoming, PAUSE)
    move(connected, lambda: (connected.a_friend, number, PAUSE) in a.of("on_file_recv_control"), "a to see the pause")
    # Only the side that paused may resume.
    with pytest.raises(OperationFailedError, match=r"^tox_file_control\(\) failed$"):
        a.file_control(connected.a_friend, number, RESUME)
    asked = len(sender.requests[number])
    for _ in range(300):
        connected.iterate()
    assert len(sender.requests[number]) == asked, "chunks requested while paused"
    assert len(receiver.data[incoming]) < len(DATA)

    assert b.file_control(connected.b_friend, incoming, RESUME) is True
    move(connected, lambda: incoming in receiver.ends, "the rest of the file")
    assert (connected.a_friend, number, RESUME) in a.of("on_file_recv_control")[1:]
    assert sha(receiver.data[incoming]) == sha(DATA)


@pytest.mark.parametrize("by", ["sender", "receiver"])
def test_cancel(connected, by):
    a, b = connected.a, connected.b
    sender, receiver = Sender(a), Receiver(b)
    number = a.file_send(connected.a_friend, Tox.FILE_KIND_DATA, len(DATA), FILE_ID, "cancelled.bin")
    move(connected, lambda: receiver.data, "the first chunks")
    incoming = receiver.offered()
    node, friend, file, other, other_friend, other_file = (
        (a, connected.a_friend, number, b, connected.b_friend, incoming) if by == "sender"
        else (b, connected.b_friend, incoming, a, connected.a_friend, number))
    assert node.file_control(friend, file, CANCEL) is True
    move(connected, lambda: (other_friend, other_file, CANCEL) in other.of("on_file_recv_control"),
         "the other side to see the cancel")
    for side, side_friend, side_file in ((node, friend, file), (other, other_friend, other_file)):
        with pytest.raises(OperationFailedError, match=r"^tox_file_control\(\) failed$"):
            side.file_control(side_friend, side_file, RESUME)
    with pytest.raises(OperationFailedError, match=r"^tox_file_send_chunk\(\) failed:5$"):
        a.file_send_chunk(connected.a_friend, number, 0, DATA[:100])
    assert incoming not in receiver.ends and len(receiver.data[incoming]) < len(DATA)


def test_seek_resumes_an_interrupted_transfer(connected):
    """A cancelled download goes on where it stopped when the same file id is offered again."""
    a, b = connected.a, connected.b
    sender, receiver = Sender(a), Receiver(b, accept=False)
    first = a.file_send(connected.a_friend, Tox.FILE_KIND_DATA, len(DATA), FILE_ID, "big.bin")
    move(connected, lambda: receiver.offers, "the first offer")
    broken = receiver.offered()
    b.file_control(connected.b_friend, broken, RESUME)
    move(connected, lambda: len(receiver.data.get(broken, b"")) > 200_000, "part of the file")
    b.file_control(connected.b_friend, broken, CANCEL)
    move(connected, lambda: (connected.a_friend, first, CANCEL) in a.of("on_file_recv_control"), "a to see the cancel")
    have = bytes(receiver.data[broken])
    assert have == DATA[:len(have)]
    receiver.forget(broken)  # toxcore hands out ended transfers' numbers again
    sender.requests.pop(first)

    again = a.file_send(connected.a_friend, Tox.FILE_KIND_DATA, len(DATA), FILE_ID, "big.bin")
    move(connected, lambda: receiver.offers, "the second offer")
    incoming = receiver.offered()
    assert b.file_get_file_id(connected.b_friend, incoming) == hex_of(FILE_ID)
    with pytest.raises(OperationFailedError, match=r"^tox_file_seek\(\) failed: 5$"):
        b.file_seek(connected.b_friend, incoming, len(DATA))
    assert b.file_seek(connected.b_friend, incoming, len(have)) is True
    b.file_control(connected.b_friend, incoming, RESUME)
    # Once running, a transfer cannot be moved.
    with pytest.raises(OperationFailedError, match=r"^tox_file_seek\(\) failed: 4$"):
        b.file_seek(connected.b_friend, incoming, 0)
    move(connected, lambda: incoming in receiver.ends, "the rest of the file")
    assert sender.requests[again][0] == receiver.start[incoming] == len(have)
    assert sha(have + receiver.data[incoming]) == sha(DATA)


@pytest.mark.parametrize("file_id,size", [
    (FILE_ID, 10),
    ("x" * 32 + "not part of the id", 10),
    ("\u00e9" * 16, 10),       # 32 bytes of UTF-8
    ("y" * 31 + "\u00e9", -1),  # the id ends inside a character; -1 is 2**64 - 1: size unknown
    ("x" * 16 + "\x00" + "x" * 15, 10),
    (bytes(range(200, 232)).decode("utf-8", "surrogateescape"), 10),  # raw bytes as a peer's text would hold them
    (bytes(range(32)), 10),
    (bytearray(32), 10),
    (memoryview(bytes(range(100, 140)))[4:36], 10),
], ids=["text", "long-text", "utf8", "split-character", "nul", "surrogateescape", "bytes", "bytearray",
        "memoryview-slice"])
def test_file_ids_and_sizes(connected, file_id, size):
    a, b = connected.a, connected.b
    receiver = Receiver(b, accept=False)
    number = a.file_send(connected.a_friend, Tox.FILE_KIND_DATA, size, file_id, "id.bin")
    move(connected, lambda: receiver.offers, "the offer")
    incoming = receiver.offered()
    assert receiver.offers[incoming][2] == size % 2 ** 64
    expected = hex_of(file_id)
    for node, friend, file in ((a, connected.a_friend, number), (b, connected.b_friend, incoming)):
        got = node.file_get_file_id(friend, file)
        assert type(got) is str and len(got) == 64 and got == expected
    a.file_control(connected.a_friend, number, CANCEL)


@pytest.mark.parametrize("name,shown", [
    (bytes(range(32)), bytes(range(32)).hex().upper()),
    (b"\xde\xad\xbe\xef", "DEADBEEF" + "\x00" * 56),
    (bytes(range(100, 140)), bytes(range(100, 132)).hex().upper()),
], ids=["32-bytes", "4-bytes", "40-bytes"])
def test_avatar_offer_shows_its_name_as_hex(connected, name, shown):
    a, b = connected.a, connected.b
    receiver = Receiver(b, accept=False)
    avatar = hashlib.sha256(b"avatar").hexdigest()[:32]
    number = a.file_send(connected.a_friend, Tox.FILE_KIND_AVATAR, 1234, avatar, name)
    move(connected, lambda: receiver.offers, "the avatar offer")
    assert receiver.offers[receiver.offered()] == (connected.b_friend, Tox.FILE_KIND_AVATAR, 1234, shown)
    a.file_control(connected.a_friend, number, CANCEL)


def test_avatar_exchange_under_its_hash(connected):
    """An avatar offered under toxcore's hash of its data, as clients expect: the receiver reads
    that id before it accepts, and the data it gets hashes to it."""
    a, b = connected.a, connected.b
    avatar = random.Random(5).randbytes(40_000)
    sender, receiver = Sender(a, avatar), Receiver(b, accept=False)
    number = a.file_send(connected.a_friend, Tox.FILE_KIND_AVATAR, len(avatar), drellum.hash(avatar), "")
    move(connected, lambda: receiver.offers, "the avatar offer")
    incoming = receiver.offered()
    assert receiver.offers[incoming][:3] == (connected.b_friend, Tox.FILE_KIND_AVATAR, len(avatar))
    assert b.file_get_file_id(connected.b_friend, incoming) == drellum.hash(avatar).hex().upper()
    assert b.file_control(connected.b_friend, incoming, RESUME) is True
    move(connected, lambda: incoming in receiver.ends and number in sender.done, "the avatar's data")
    assert drellum.hash(bytes(receiver.data[incoming])) == drellum.hash(avatar)


@pytest.mark.parametrize("file_id,error,match", [
    ("x" * 31, OperationFailedError, "file_id must be at least 32 bytes in UTF-8, got 31"),
    ("\u00e9" * 15, OperationFailedError, "file_id must be at least 32 bytes in UTF-8, got 30"),
    ("", OperationFailedError, "file_id must be at least 32 bytes in UTF-8, got 0"),
    (b"x" * 31, ValueError, "^a file_id of bytes is 32 bytes, not 31$"),
    (bytearray(33), ValueError, "^a file_id of bytes is 32 bytes, not 33$"),
    (memoryview(bytes(64))[::2], BufferError, "contiguous"),
    (None, TypeError, "^file_id must be str or a bytes-like object, not NoneType$"),
    ("\ud800" + "x" * 31, UnicodeEncodeError, "surrogate"),
], ids=["31", "30-utf8", "empty", "31-bytes", "33-bytearray", "strided", "None", "lone-surrogate"])
def test_file_send_refuses_bad_ids(tox, file_id, error, match):
    with pytest.raises(error, match=match):
        tox.file_send(0, Tox.FILE_KIND_DATA, 10, file_id, "f")


@pytest.mark.parametrize("call,args,message", [
    ("file_send", (99, 0, 10, FILE_ID, "f"), r"tox_file_send\(\) failed: 2"),
    ("file_send", ("friend", 0, 10, FILE_ID, "n" * 256), r"tox_file_send\(\) failed: 4"),
    ("file_control", (99, 0, RESUME), r"tox_file_control\(\) failed"),
    ("file_control", ("friend", 99, RESUME), r"tox_file_control\(\) failed"),
    ("file_send_chunk", (99, 0, 0, b"d"), r"tox_file_send_chunk\(\) failed:2"),
    ("file_send_chunk", ("friend", 99, 0, b"d"), r"tox_file_send_chunk\(\) failed:5"),
    ("file_seek", (99, 0, 0), r"tox_file_seek\(\) failed: 1"),
    ("file_seek", ("friend", 99, 0), r"tox_file_seek\(\) failed: 4"),  # a sending number
    ("file_seek", ("friend", 99 << 16, 0), r"tox_file_seek\(\) failed: 3"),
    ("file_get_file_id", (99, 0), r"tox_file_get_file_id\(\) failed: 2"),
    ("file_get_file_id", ("friend", 99), r"tox_file_get_file_id\(\) failed: 3"),
])
def test_bad_numbers(connected, call, args, message):
    """Friend 99 is no friend; "friend" stands for a's connected friend, who has no file 99."""
    args = tuple(connected.a_friend if x == "friend" else x for x in args)
    with pytest.raises(OperationFailedError, match=f"^{message}$"):
        getattr(connected.a, call)(*args)


@pytest.mark.parametrize("call,args,error", [
    ("file_send", (0, 0, "10", FILE_ID, "f"), TypeError),
    ("file_send_chunk", (0, 0, 0, None), TypeError),
    ("file_control", (0, 2 ** 31, 0), OverflowError),
    ("file_seek", (0, 0), TypeError),
])
def test_argument_errors(tox, call, args, error):
    with pytest.raises(error):
        getattr(tox, call)(*args)


@pytest.mark.parametrize("chunk", [
    lambda data, start, end: memoryview(data)[start:end],
    lambda data, start, end: bytearray(data[start:end]),
    lambda data, start, end: array.array("B", data[start:end]),
], ids=["memoryview-of-the-file", "bytearray", "array"])
def test_chunks_from_any_buffer(connected, chunk):
    data = DATA[:300_000]
    sender, receiver = Sender(connected.a, data, chunk), Receiver(connected.b)
    number = connected.a.file_send(connected.a_friend, Tox.FILE_KIND_DATA, len(data), FILE_ID, "buffered")
    move(connected, lambda: receiver.offers and receiver.offered() in receiver.ends and number in sender.done,
         "the file sent from buffers")
    assert sha(receiver.data[receiver.offered()]) == sha(data)


def test_chunk_data_is_refused_when_not_contiguous(connected):
    with pytest.raises(BufferError):
        connected.a.file_send_chunk(connected.a_friend, 0, 0, memoryview(b"abcdef")[::2])


def test_deferred_cancel_spares_a_new_offer_under_the_same_number(connected):
    """b offers reject.txt, withdraws it and offers accept.txt before a iterates: toxcore gives
    both the same file number, and a meets all of it in one iterate. a's handler cancels the
    first (which waits until that iterate is done) and resumes the second: the cancel names the
    withdrawn offer, so the second arrives whole."""
    a, b = connected.a, connected.b
    data = DATA[:200_000]
    Sender(b, data)
    offers, received = [], bytearray()

    def offer(friend, number, kind, size, name):
        offers.append((name, number))
        assert a.file_control(friend, number, CANCEL if name == "reject.txt" else RESUME) is True

    a.handlers["on_file_recv"] = offer
    a.handlers["on_file_recv_chunk"] = lambda friend, number, position, chunk: received.extend(chunk or b"")
    first = b.file_send(connected.b_friend, Tox.FILE_KIND_DATA, len(data), FILE_ID, "reject.txt")
    assert b.file_control(connected.b_friend, first, CANCEL) is True
    second = b.file_send(connected.b_friend, Tox.FILE_KIND_DATA, len(data), FILE_ID, "accept.txt")
    assert second == first, "toxcore handed the withdrawn offer's number to the next one"
    # The three packets wait in a's socket before its next iterate, which meets them all.
    time.sleep(0.5)
    localnet.wait_until(lambda: offers, 30, "a to see the offers", step=a.iterate, interval=0.01)
    assert [name for name, _ in offers] == ["reject.txt", "accept.txt"], offers
    assert len({number for _, number in offers}) == 1, f"one number on a's side for both: {offers}"
    move(connected, lambda: len(received) == len(data), "accept.txt to arrive whole")
    assert sha(bytes(received)) == sha(data)
