"""Custom lossy and lossless packets between friends."""
import array
import time

import pytest

import localnet
from drellum import OperationFailedError

KINDS = ["lossy", "lossless"]
FIRST = {"lossy": 200, "lossless": 170}  # clear of the ids that toxav takes (192, 193 and 69)


def send(node, kind):
    return getattr(node, f"friend_send_{kind}_packet")


def received(node, kind, friend):
    return [data for f, data in node.of(f"on_friend_{kind}_packet") if f == friend]


@pytest.mark.parametrize("kind", KINDS)
def test_packets_both_ways(connected, kind):
    a, b = connected.a, connected.b
    # The largest packet, with bytes that are no text; and the smallest.
    big = bytes([FIRST[kind]]) + bytes(range(256)) * 5 + b"\xff" * 92
    assert len(big) == 1373
    small = bytes([FIRST[kind]])

    def step():  # a lossy packet may be lost: send again until one of each has arrived
        for node, friend, data in ((a, connected.a_friend, big), (b, connected.b_friend, small)):
            try:
                assert send(node, kind)(friend, data) is None
            except OperationFailedError as e:
                assert e.code == 7, e  # the send queue is full: the link has not drained it yet
        connected.iterate()

    localnet.wait_until(lambda: received(b, kind, connected.b_friend) and received(a, kind, connected.a_friend),
                        30, f"{kind} packets both ways", step=step, interval=0.05)
    assert set(received(b, kind, connected.b_friend)) == {big} and set(received(a, kind, connected.a_friend)) == {small}
    assert all(type(data) is bytes for data in received(b, kind, connected.b_friend))


@pytest.mark.parametrize("kind", KINDS)
def test_packet_data_from_any_buffer(connected, kind):
    a, b = connected.a, connected.b
    first = FIRST[kind]
    payloads = [bytearray([first, 1, 2]), memoryview(bytes([0, first, 3, 4]))[1:], array.array("B", [first, 5]),
                memoryview(bytes([first, 0, 7, 0])).cast("h")]
    expected = [bytes(p) for p in payloads]

    def step():
        for payload in payloads:
            try:
                send(a, kind)(connected.a_friend, payload)
            except OperationFailedError as e:
                assert e.code == 7, e  # the send queue is full for now
        connected.iterate()

    localnet.wait_until(lambda: all(e in received(b, kind, connected.b_friend) for e in expected), 30,
                        f"{kind} packets from buffers", step=step, interval=0.05)


@pytest.mark.parametrize("kind,data,code,reason", [
    ("lossy", b"\xbf", 4, "its first byte must be from 192 to 254"),
    ("lossy", b"\xff", 4, "its first byte must be from 192 to 254"),
    ("lossless", b"\x9f", 4, "its first byte must be 69 or from 160 to 191"),
    ("lossless", b"\xc0", 4, "its first byte must be 69 or from 160 to 191"),
    ("lossy", b"", 5, "the packet is empty"),
    ("lossless", b"\xa0" * 1374, 6, "the packet is longer than 1373 bytes"),
])
def test_toxcores_refusals(connected, kind, data, code, reason):
    with pytest.raises(OperationFailedError, match=f"^failed to send {kind} packet: {reason}$") as raised:
        send(connected.a, kind)(connected.a_friend, data)
    assert raised.value.code == code


@pytest.mark.parametrize("kind", KINDS)
def test_friends_that_cannot_be_reached(tox, kind):
    with pytest.raises(OperationFailedError, match=f"^failed to send {kind} packet: no such friend$") as raised:
        send(tox, kind)(3, bytes([FIRST[kind]]))
    assert raised.value.code == 2
    stranger = tox.friend_add_norequest("12" * 32)
    with pytest.raises(OperationFailedError, match="the friend is not connected$") as raised:
        send(tox, kind)(stranger, bytes([FIRST[kind]]))
    assert raised.value.code == 3


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("args,error", [((0, "\xc8"), TypeError), ((0, memoryview(b"\xc8\xc8\xc8")[::2]), BufferError),
                                        ((2 ** 31, b"\xc8"), OverflowError), ((0,), TypeError)])
def test_argument_errors(tox, kind, args, error):
    with pytest.raises(error):
        send(tox, kind)(*args)


def test_handler_exception_leaves_later_packets_delivered(connected, unraisable):
    a, b = connected.a, connected.b
    seen = []

    def boom(friend, data):
        seen.append(data)
        raise SystemExit("handler ends the program")

    b.handlers["on_friend_lossless_packet"] = boom
    packets = [bytes([170, i]) for i in range(3)]
    due = [0.0]

    def all_seen():
        # A friend connection that drops loses what it carries: send again after a while.
        if time.monotonic() > due[0]:
            due[0] = time.monotonic() + 10
            for packet in packets:
                a.friend_send_lossless_packet(connected.a_friend, packet)
        return set(packets) <= set(seen)

    raised = connected.wait_collecting(all_seen, "the three packets", errors=SystemExit, timeout=60)
    # Every handler ran; the first exception of an iteration is raised by iterate(), later ones
    # go to sys.unraisablehook.
    assert raised and len(raised) + len(unraisable) == len(seen)
    assert all(isinstance(e, SystemExit) for e in [*raised, *(u.exc_value for u in unraisable)])
