"""Memory stays flat over many method calls and many delivered events: what a call or an
event allocates, Python objects (tracemalloc) or native memory (resident size), is freed."""
import gc
import os
import resource
import tracemalloc

import pytest

from drellum import OperationFailedError, Tox, ToxAV
from conftest import fresh_options

PAGE = resource.getpagesize()
# The address sanitizer holds freed memory back for a while: resident size grows regardless.
RSS_MEANINGFUL = "libasan" not in os.environ.get("LD_PRELOAD", "")
TEXT = "a name that is not interned " + "é" * 40
BLOB = bytes(range(256)) * 4


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Growth:
    """Traced and resident memory after warm-up, against the highest seen after each batch."""

    def __init__(self):
        self.traced = self.rss = 0

    def measure(self, run_batch, batches):
        gc.collect()
        tracemalloc.start()
        try:
            run_batch()  # warm-up: caches, free lists, first-use allocations
            gc.collect()
            base_traced, base_rss = tracemalloc.get_traced_memory()[0], resident()
            for _ in range(batches - 1):
                run_batch()
                gc.collect()
                self.traced = max(self.traced, tracemalloc.get_traced_memory()[0] - base_traced)
                self.rss = max(self.rss, resident() - base_rss)
        finally:
            tracemalloc.stop()
        return self


def refused(call):
    try:
        call()
    except (OperationFailedError, ValueError, TypeError):
        pass


def test_method_calls():
    """100 000 calls of every kind of argument and result, successes and refusals."""
    other = Tox(fresh_options())
    tox = Tox(fresh_options())
    av = ToxAV(tox)
    friend = tox.friend_add_norequest(other.self_get_address())
    other.kill()
    conference = tox.conference_new()
    frame = bytes(16 * 16 * 3)
    calls = [
        lambda: tox.self_set_name(TEXT), tox.self_get_name, tox.self_get_address, tox.self_get_keys,
        tox.self_get_nospam, tox.get_savedata, tox.self_get_friend_list, tox.conference_get_chatlist,
        lambda: tox.friend_get_public_key(friend), lambda: tox.friend_get_last_online(friend),
        lambda: tox.self_set_status_message(BLOB[:200]), lambda: tox.conference_set_title(conference, TEXT),
        lambda: tox.conference_get_title(conference), lambda: refused(lambda: tox.friend_send_message(friend, 0, TEXT)),
        lambda: refused(lambda: tox.file_send(friend, 0, len(BLOB), "f" * 32, TEXT)),
        lambda: refused(lambda: tox.friend_add(TEXT, TEXT)), lambda: refused(lambda: tox.bootstrap(TEXT, 1, TEXT)),
        lambda: refused(lambda: tox.friend_get_name(10 ** 6)), av.get_tox,
        lambda: refused(lambda: av.video_send_frame(friend, 16, 16, frame)),
    ]
    rounds = 100_000 // len(calls) // 10

    def batch():
        for _ in range(rounds):
            for call in calls:
                call()

    try:
        growth = Growth().measure(batch, 10)
    finally:
        del av
        tox.kill()
    print(f"100 000 calls: traced +{growth.traced} B, resident +{growth.rss} B")
    assert growth.traced < 64 * 1024, f"Python objects grew by {growth.traced} bytes over 100 000 calls"
    assert growth.rss < 1024 * 1024 or not RSS_MEANINGFUL, f"resident memory grew by {growth.rss} bytes over 100 000 calls"


def test_delivered_events(connected):
    """20 000 events: 10 000 messages and their 10 000 read receipts."""
    a, b = connected.a, connected.b
    seen = {"messages": 0, "receipts": 0}

    def on_message(friend_number, kind, message):
        seen["messages"] += 1

    def on_receipt(friend_number, message_id):
        seen["receipts"] += 1

    def quiet(*args):
        pass

    # The recording nodes keep up to 1000 log lines: no records while memory is measured.
    b.on_friend_message, a.on_friend_read_receipt = on_message, on_receipt
    a.on_log = b.on_log = quiet
    sent = 0

    def batch():
        nonlocal sent
        target = sent + 1000
        while sent < target:
            # Keep a window in flight: toxcore stalls when far too many messages queue up.
            while sent < target and sent - seen["receipts"] < 200:
                a.friend_send_message(connected.a_friend, Tox.MESSAGE_TYPE_NORMAL, f"message {sent} {TEXT}")
                sent += 1
            connected.iterate()
        connected.wait(lambda: seen["receipts"] == sent and seen["messages"] == sent,
                       f"read receipts for all {sent} messages", timeout=120)

    try:
        growth = Growth().measure(batch, 10)
    finally:
        del b.on_friend_message, a.on_friend_read_receipt, a.on_log, b.on_log
    print(f"20 000 events: traced +{growth.traced} B, resident +{growth.rss} B")
    assert seen == {"messages": 10_000, "receipts": 10_000}
    assert growth.traced < 64 * 1024, f"Python objects grew by {growth.traced} bytes over 20 000 events"
    assert growth.rss < 2 * 1024 * 1024 or not RSS_MEANINGFUL, f"resident memory grew by {growth.rss} bytes over 20 000 events"
