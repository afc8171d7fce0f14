"""The examples' helpers in botkit and the asyncio bot's loop, in this process on the local network."""
import asyncio
import logging
import sys
import time
from pathlib import Path

import pytest

import drellum
import localnet
from drellum import OperationFailedError, Tox
from conftest import fresh_options
from localnet import Bootstrapd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import asyncio_bot  # noqa: E402
import botkit  # noqa: E402

LIMIT = 1372


def utf8(text):
    return text.encode("utf-8", "surrogateescape")


@pytest.mark.parametrize("text,at_gaps", [
    ("x" * LIMIT, False),
    ("x" * (LIMIT + 1), False),
    ("\u00e9" * 1000, False),                                   # two bytes each: no piece ends inside one
    ("\U0001F600" * 700, False),                                # four bytes each
    ("a" + "\u20ac" * 1000, False),                             # three bytes each, off by one
    (bytes(range(128, 256)).decode("utf-8", "surrogateescape") * 20, False),  # a peer's raw bytes
    ("word " * 700, True),
    ("line\n" * 700, True),
    ("x" * 100 + " " + "y" * 3000, False),                      # a space too early to split at
    ("", False),
], ids=["limit", "limit+1", "2-byte", "4-byte", "3-byte", "surrogateescape", "words", "lines", "early-space",
        "empty"])
def test_split_message(text, at_gaps):
    pieces = botkit.split_message(text)
    assert "".join(pieces) == text
    assert all(0 < len(utf8(piece)) <= LIMIT for piece in pieces)
    if at_gaps:
        assert all(piece[-1] in " \n" for piece in pieces[:-1]), "split after a space or line break"
    else:
        assert len(pieces) == -(-len(utf8(text)) // LIMIT), "as few pieces as the bytes need"
    # Valid text stays valid in every piece: no character is cut in two.
    if all(not 0xDC80 <= ord(c) <= 0xDCFF for c in text):
        assert all(piece.encode("utf-8") for piece in pieces)


def test_maximum_length_is_toxcores(tox):
    assert botkit.MAX_MESSAGE_LENGTH == getattr(Tox, "MAX_MESSAGE_LENGTH", LIMIT)
    friend = tox.friend_add_norequest("01" * 32)
    with pytest.raises(OperationFailedError) as raised:
        tox.friend_send_message(friend, Tox.MESSAGE_TYPE_NORMAL, "x" * (botkit.MAX_MESSAGE_LENGTH + 1))
    assert raised.value.reason == "TOO_LONG"
    with pytest.raises(OperationFailedError) as raised:
        tox.friend_send_message(friend, Tox.MESSAGE_TYPE_NORMAL, "x" * botkit.MAX_MESSAGE_LENGTH)
    assert raised.value.reason == "FRIEND_NOT_CONNECTED"  # not too long: only offline


def test_long_text_arrives_whole_in_pieces(connected):
    text = ("caf\u00e9 \U0001F600 " * 400) + "end"
    ids = botkit.send_long(connected.a, connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, text)
    assert len(ids) == len(botkit.split_message(text)) > 2
    got = lambda: [m for f, _, m in connected.b.of("on_friend_message") if f == connected.b_friend]
    connected.wait(lambda: len(got()) == len(ids), "every piece")
    assert "".join(got()) == text


def test_on_log_goes_to_the_toxcore_logger(caplog):
    class Logged(Tox):
        on_log = botkit.on_log

    caplog.set_level(botkit.TRACE, logger="toxcore")
    taken = fresh_options()
    busy = Tox(taken)
    try:
        with pytest.raises(OperationFailedError) as raised:
            Logged(type(taken).on_port(taken.start_port))
        assert raised.value.reason == "PORT_ALLOC"
    finally:
        busy.kill()
    records = [r for r in caplog.records if r.name == "toxcore"]
    assert records, "toxcore logs the failed bind"
    assert all(r.levelno in botkit.LOG_LEVELS.values() for r in records)
    assert any(r.levelno >= logging.WARNING for r in records)
    assert all(r.getMessage().count(":") >= 2 for r in records)  # file:line function: message


def test_asyncio_iterate_logs_a_handler_exception_and_goes_on(connected, caplog):
    """The asyncio example's iterate task: a handler that raises is logged with its traceback, and
    later events still arrive (the task does not end)."""
    a, b = connected.a, connected.b
    heard = []

    def on_message(friend, kind, text):
        heard.append(text)
        if text == "boom":
            raise RuntimeError("handler failed on boom")

    b.handlers["on_friend_message"] = on_message

    async def scenario():
        task = asyncio.get_running_loop().create_task(asyncio_bot.iterate(b))
        try:
            for text in ("boom", "after"):
                a.friend_send_message(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, text)
            deadline = asyncio.get_running_loop().time() + 30
            while "after" not in heard:
                assert not task.done(), f"the iterate task ended: {task.exception()!r}"
                assert asyncio.get_running_loop().time() < deadline, f"timed out waiting for 'after'; heard {heard}"
                a.iterate()
                await asyncio.sleep(0.005)
            assert not task.done()
        finally:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

    with caplog.at_level(logging.ERROR, logger="asyncio_bot"):
        asyncio.run(scenario())
    assert heard == ["boom", "after"]
    (record,) = [r for r in caplog.records if r.name == "asyncio_bot"]
    assert record.exc_info[0] is RuntimeError and "handler failed on boom" in str(record.exc_info[1])


class Scripted:
    """Stands in for a Tox: its own connection status as the test sets it; bootstraps counted."""

    def __init__(self):
        self.status = Tox.CONNECTION_NONE
        self.bootstraps = []

    def self_get_connection_status(self):
        return self.status

    def bootstrap(self, host, port, key):
        self.bootstraps.append(("udp", port))

    def add_tcp_relay(self, host, port, key):
        self.bootstraps.append(("tcp", port))


NODE = botkit.Node("127.0.0.1", 1, "A" * 64)
RELAY = botkit.Node("127.0.0.1", 2, "A" * 64)


@pytest.mark.parametrize("timeline,expected", [
    # (seconds after the first bootstrap, own connection status) for each turn of the loop
    ([(5, 0), (9.9, 0)], []),
    ([(10, 0), (15, 0), (20, 0), (31, 0)], [10, 20, 31]),
    ([(3, 2), (12, 1), (40, 2)], []),                           # online throughout
    ([(3, 2), (8, 0), (17, 0), (18, 0), (28, 0)], [17, 28]),    # online last at 3: again from 13 on
    ([(10, 0), (12, 2), (25, 0), (30, 0), (40, 0)], [10, 25, 40]),
], ids=["not-yet", "offline", "online", "goes-offline", "back-then-gone"])
def test_rejoin_bootstraps_only_while_offline(timeline, expected):
    node, now = Scripted(), [0.0]
    rejoin = botkit.Rejoin(node, [NODE], [RELAY], every=10, clock=lambda: now[0])
    made = []
    for now[0], node.status in timeline:
        before = len(node.bootstraps)
        rejoin()
        if len(node.bootstraps) > before:
            assert node.bootstraps[before:] == [("udp", 1), ("tcp", 2)], "every node and relay again"
            made.append(now[0])
    assert made == expected and rejoin.count == len(expected)


CROWD = 50


def test_a_crowd_started_at_once_all_join_with_rejoin(ports, capsys):
    """50 nodes bootstrap at the same moment through a bootstrap node that knows no one yet. It
    answers only some of them in time; the others stay alone until they bootstrap again."""
    with Bootstrapd(ports.take(), ports.take()) as bs:
        node = botkit.Node(bs.host, bs.port, bs.public_key)
        crowd = [Tox(fresh_options()) for _ in range(CROWD)]
        try:
            for tox in crowd:
                botkit.bootstrap(tox, [node])
            rejoins = [botkit.Rejoin(tox, [node]) for tox in crowd]  # the default 10 s
            joined = lambda: sum(tox.self_get_connection_status() != Tox.CONNECTION_NONE for tox in crowd)
            step = lambda: [tox.iterate() for tox in crowd]
            # Bootstrapped once only: those answered are on the DHT within some 10 s.
            end = time.monotonic() + 12
            localnet.wait_until(lambda: time.monotonic() > end, 30, "the first bootstrap's answers", step=step)
            once = joined()
            localnet.wait_until(lambda: joined() == CROWD, 240, f"all {CROWD} nodes to join the DHT",
                                step=lambda: [(tox.iterate(), rejoin()) for tox, rejoin in zip(crowd, rejoins)])
            again = sum(rejoin.count > 0 for rejoin in rejoins)
            with capsys.disabled():
                print(f"\n{CROWD} nodes at once: {once} joined after one bootstrap, all after "
                      f"{again} bootstrapped again")
            assert again >= CROWD - once
        finally:
            for tox in crowd:
                tox.kill()


def outbox_on(node, **kw):
    """A botkit.Outbox on a localnet.Node, fed its connection and receipt events."""
    outbox = botkit.Outbox(node, **kw)
    node.handlers["on_friend_connection_status"] = outbox.on_connection
    node.handlers["on_friend_read_receipt"] = outbox.on_read_receipt
    return outbox


def texts_from(node, friend):
    return [text for f, _, text in node.of("on_friend_message") if f == friend]


def test_outbox_keeps_messages_for_a_friend_until_it_comes_online(network):
    x, y = network.node("x"), network.node("y")
    outbox = outbox_on(x, limit=6)
    friend = x.friend_add(y.self_get_address(), "hi")
    sent = [f"early {i}" for i in range(5)]
    for text in sent:
        outbox.send(friend, Tox.MESSAGE_TYPE_NORMAL, text)
    with pytest.raises(botkit.OutboxFull):
        outbox.send(friend, Tox.MESSAGE_TYPE_NORMAL, "x" * (2 * LIMIT))  # two pieces: neither is taken
    outbox.send(friend, Tox.MESSAGE_TYPE_ACTION, "last")
    sent.append("last")
    with pytest.raises(botkit.OutboxFull):
        outbox.send(friend, Tox.MESSAGE_TYPE_NORMAL, "one too many")
    with pytest.raises(ValueError):
        outbox.send(friend, Tox.MESSAGE_TYPE_NORMAL, "")
    with pytest.raises(ValueError):
        outbox.send(friend + 1, Tox.MESSAGE_TYPE_NORMAL, "to no one")
    assert outbox.pending(friend) == 6

    step = lambda: (x.iterate(), y.iterate(), outbox())
    localnet.wait_until(lambda: y.requests, 60, "x's friend request", step=step)
    back = y.friend_add_norequest(y.requests[-1][0])
    localnet.wait_until(lambda: outbox.pending(friend) == 0 and len(texts_from(y, back)) == 6, 60,
                        "the queued messages and their receipts", step=step)
    assert texts_from(y, back) == sent
    assert [kind for f, kind, _ in y.of("on_friend_message")][-1] == Tox.MESSAGE_TYPE_ACTION


def test_outbox_sends_in_order_past_its_window(connected):
    a, b = connected.a, connected.b
    outbox = outbox_on(a, window=20)
    long = "long " * 800  # three pieces
    sent = [f"m{i}" for i in range(150)]
    for text in sent[:100]:
        outbox.send(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, text)
    outbox.send(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, long)
    for text in sent[100:]:
        outbox.send(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, text)
    assert len(outbox.sent[connected.a_friend]) == 20, "no more than the window without a receipt"
    assert outbox.pending(connected.a_friend) == 150 + 3
    connected.wait(lambda: outbox.pending(connected.a_friend) == 0, "every receipt")
    got = texts_from(b, connected.b_friend)
    assert got[:100] == sent[:100] and "".join(got[100:103]) == long and got[103:] == sent[100:]


def test_outbox_saved_and_loaded_by_public_key(tmp_path):
    path = tmp_path / "outbox.json"
    raw = bytes(range(0x80, 0x90)).decode("utf-8", "surrogateescape")  # a peer's bytes that are not UTF-8
    old = Tox(fresh_options())
    try:
        gone, kept = (old.friend_add_norequest(f"{i:02X}" * 32) for i in (1, 2))
        outbox = botkit.Outbox(old)
        outbox.send(gone, Tox.MESSAGE_TYPE_NORMAL, "for a friend deleted meanwhile")
        outbox.send(kept, Tox.MESSAGE_TYPE_NORMAL, "first")
        outbox.send(kept, Tox.MESSAGE_TYPE_ACTION, raw)
        outbox.save(path)
        key = old.friend_get_public_key(kept)
        old.friend_delete(gone)
        new = Tox(fresh_options(savedata_data=old.get_savedata()))
    finally:
        old.kill()
    try:
        # Numbers may change with a restart; keys do not.
        friend = new.friend_by_public_key(key)
        assert new.self_get_friend_list() == [friend]
        restored = botkit.Outbox(new, limit=1)
        restored.load(path)
        assert [(m.type, m.text) for m in restored.queues[friend]] == [(Tox.MESSAGE_TYPE_NORMAL, "first")]
        again = botkit.Outbox(new)
        again.load(path)
        assert [(m.type, m.text) for m in again.queues[friend]] == [(Tox.MESSAGE_TYPE_NORMAL, "first"),
                                                                      (Tox.MESSAGE_TYPE_ACTION, raw)]
        botkit.Outbox(new).load(tmp_path / "none.json")  # nothing saved yet: nothing to do
    finally:
        new.kill()
