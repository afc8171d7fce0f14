"""Threads calling into one Tox and one ToxAV while another thread iterates them."""
import threading
import time

from drellum import OperationFailedError, Tox

BUSY = "toxcore instance is in use by another thread (inside an event handler)"


def test_other_threads_get_only_clear_refusals(av):
    tox_a, tox_b = av.pair.a, av.pair.b
    stop = threading.Event()
    outcomes = {"ok": 0, "refused": 0}
    unexpected = []
    lock = threading.Lock()

    def slow_handler(*args):
        time.sleep(0.001)  # lets the other threads run while the handler is inside tox_iterate

    tox_b.handlers["on_friend_message"] = slow_handler

    def caller(calls):
        while not stop.is_set():
            for call in calls:
                try:
                    call()
                    key = "ok"
                except OperationFailedError as e:
                    key = "refused" if str(e) == BUSY else None
                    if key is None:
                        unexpected.append(repr(e))
                except Exception as e:  # anything else is a fault
                    unexpected.append(repr(e))
                    key = None
                if key:
                    with lock:
                        outcomes[key] += 1

    callers = [
        threading.Thread(target=caller, args=([tox_b.self_get_name, tox_b.self_get_friend_list,
                                              lambda: tox_b.friend_get_name(av.b_friend)],)),
        threading.Thread(target=caller, args=([tox_b.iteration_interval, av.b.iteration_interval,
                                              lambda: tox_b.self_set_status_message("thread")],)),
        threading.Thread(target=caller, args=([tox_b.iterate, av.b.iterate],)),
    ]
    for t in callers:
        t.start()
    try:
        end = time.monotonic() + 4
        sent = 0
        while time.monotonic() < end:
            if sent < 200:
                tox_a.friend_send_message(av.a_friend, Tox.MESSAGE_TYPE_NORMAL, f"m{sent}")
                sent += 1
            try:
                av.iterate()
            except OperationFailedError as e:
                # A caller thread may be inside b's handlers itself: the same refusal.
                assert str(e) == BUSY
            time.sleep(0.001)
    finally:
        stop.set()
        for t in callers:
            t.join(10)
    assert unexpected == []
    assert outcomes["ok"] > 0 and outcomes["refused"] > 0, outcomes
    assert tox_b.friend_exists(av.b_friend) and av.b.iteration_interval() >= 0
