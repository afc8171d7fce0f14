"""No reference leaks or over-releases around arguments, results and handler values."""
import gc
import sys
import tracemalloc

import pytest

from drellum import OperationFailedError, Tox, ToxAV
from conftest import fresh_options

ROUNDS = 2000


def refcount_change(obj, action, rounds=ROUNDS):
    gc.collect()
    before = sys.getrefcount(obj)
    for _ in range(rounds):
        action()
    gc.collect()
    return sys.getrefcount(obj) - before


def swallow(call):
    def action():
        try:
            call()
        except (OperationFailedError, ValueError, TypeError):
            pass
    return action


TEXT = "a name that is not interned " + "x" * 10
BLOB = bytes(range(200)) * 5
NUMBER = 10 ** 6 + 7  # not a cached small int


@pytest.mark.parametrize("make_call,obj", [
    (lambda t: lambda: t.self_set_name(TEXT), TEXT),
    (lambda t: lambda: t.self_set_status_message(BLOB[:100]), None),
    (lambda t: swallow(lambda: t.friend_add(TEXT, TEXT)), TEXT),
    (lambda t: swallow(lambda: t.friend_send_message(NUMBER, 0, BLOB)), BLOB),
    (lambda t: swallow(lambda: t.friend_send_message(NUMBER, 0, BLOB)), NUMBER),
    (lambda t: swallow(lambda: t.file_send_chunk(0, 0, NUMBER, BLOB)), BLOB),
    (lambda t: swallow(lambda: t.bootstrap(TEXT, 1, TEXT)), TEXT),
    (lambda t: swallow(lambda: t.conference_join(0, BLOB)), BLOB),
], ids=["str", "bytes-unused", "short-hex", "bytes", "int", "chunk", "host", "cookie"])
def test_arguments_are_borrowed(tox, make_call, obj):
    if obj is None:
        obj = BLOB
    assert refcount_change(obj, make_call(tox)) == 0


@pytest.mark.parametrize("name", ["self_get_address", "self_get_keys", "self_get_name", "self_get_friend_list",
                                  "get_savedata", "conference_get_chatlist", "self_get_nospam"])
def test_results_are_owned_by_the_caller(tox, name):
    tox.self_set_name(TEXT)
    method = getattr(tox, name)
    result = method()
    fresh = bytearray(1)  # a new object held by a local variable only, as the result should be
    gc.collect()
    # A new result: only our variable refers to it. getrefcount then reports 2 up to Python 3.13
    # and 1 from 3.14 on, which passes a local variable to a call without a reference of its own.
    # The address and the nospam are handed out again while they hold: the object keeps a
    # reference too (a small nospam int is the interpreter's own).
    kept = name == "self_get_address"
    assert sys.getrefcount(result) == sys.getrefcount(fresh) + kept or name == "self_get_nospam"
    tracemalloc.start()
    for _ in range(ROUNDS):
        method()
    snapshot_a = tracemalloc.take_snapshot()
    for _ in range(ROUNDS * 5):
        method()
    snapshot_b = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in snapshot_b.compare_to(snapshot_a, "filename"))
    assert grown < 10_000, f"{name} left {grown} bytes behind"


ESCAPED = "r\udce9sum\udce9, a text with escaped bytes " + "x" * 10


def test_escaped_text_arguments_are_released(tox):
    """A str with a peer's escaped bytes is encoded into bytes of its own: freed after the call,
    also when the call fails."""
    calls = [lambda: tox.self_set_name(ESCAPED), swallow(lambda: tox.friend_add(TEXT, ESCAPED)),
             swallow(lambda: tox.friend_send_message(NUMBER, 0, ESCAPED))]
    tracemalloc.start()
    for call in calls:
        assert refcount_change(ESCAPED, call) == 0
    snapshot_a = tracemalloc.take_snapshot()
    for call in calls:
        for _ in range(ROUNDS * 5):
            call()
    snapshot_b = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in snapshot_b.compare_to(snapshot_a, "filename"))
    assert grown < 10_000, f"{grown} bytes left behind"


def test_options_attributes_are_released(ports):
    class Opts:
        pass
    opts = Opts()
    values = dict(savedata_data=b"", proxy_host="", proxy_port=NUMBER, proxy_type=0, ipv6_enabled=False,
                  udp_enabled=True, start_port=0, end_port=0, tcp_port=0)
    for name, value in values.items():
        setattr(opts, name, value)
    opts.start_port = opts.end_port = ports.take()
    tox = Tox(opts)
    counts = {name: sys.getrefcount(getattr(opts, name)) for name in values}
    for _ in range(50):
        tox.__init__(opts)
    assert {name: sys.getrefcount(getattr(opts, name)) for name in values} == counts
    tox.kill()


def test_get_tox_and_dealloc_order():
    tox = Tox(fresh_options())
    before = sys.getrefcount(tox)
    av = ToxAV(tox)
    assert sys.getrefcount(tox) == before + 1
    assert refcount_change(tox, lambda: av.get_tox(), rounds=500) == 0
    del av
    gc.collect()
    assert sys.getrefcount(tox) == before
    tox.kill()


def test_handler_results_are_released(connected):
    a, b = connected.a, connected.b
    kept = object()
    b.handlers["on_friend_message"] = lambda *args: None
    b.on_friend_message = lambda *args: kept  # its value is discarded, so must its reference be
    try:
        before = sys.getrefcount(kept)
        for i in range(20):
            a.friend_send_message(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, f"r{i}")
        connected.wait(lambda: len(a.of("on_friend_read_receipt")) == 20, "20 read receipts")
        gc.collect()
        assert sys.getrefcount(kept) == before
    finally:
        del b.on_friend_message
