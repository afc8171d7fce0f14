"""Threads calling into Tox and ToxAV objects that another thread is using: they wait their
turn (with the interpreter lock free meanwhile), a wait that would deadlock raises at once,
and media calls run from a second thread during a call."""
import threading
import time

import pytest

from conftest import fresh_options
from drellum import OperationFailedError, Tox, ToxAV, toxcore_version

NORMAL = Tox.MESSAGE_TYPE_NORMAL
KILLED = "toxcore object killed."
DEADLOCK = ("toxcore instance is in use by another thread that is waiting for an instance this thread is "
            "using: waiting would deadlock")


def let_others_run(*args):
    """What a handler that logs to a file or talks to a socket does: other threads run meanwhile."""
    time.sleep(0.0005)


class Worker(threading.Thread):
    """Runs ``fn`` on its own thread; ``error`` keeps what it raised, for the test to check."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn, self.error, self.result = fn, None, None

    def run(self):
        try:
            self.result = self.fn()
        except BaseException as e:  # handed to the test thread by finish()
            self.error = e

    def finish(self, what, timeout=60.0):
        self.join(timeout)
        assert not self.is_alive(), f"{what} did not finish within {timeout:.0f} s"
        if self.error is not None:
            raise self.error
        return self.result


def test_a_sender_thread_floods_while_the_main_thread_iterates(connected):
    """Every message from the sender thread is sent (none refused) and arrives once, in order,
    while the main thread iterates both nodes with handlers that let other threads run; a
    second thread reads b meanwhile, and a third iterates b too."""
    a, b = connected.a, connected.b
    count = 400
    texts = [f"flood {i}" for i in range(count)]
    receipts = []
    a.handlers["on_friend_read_receipt"] = lambda friend, receipt: (receipts.append(receipt), let_others_run())
    b.handlers["on_friend_message"] = let_others_run
    stop = threading.Event()

    def send():
        ids = []
        for text in texts:
            while len(ids) - len(receipts) >= 100:  # a bounded window without receipts
                if stop.wait(0.001):
                    return ids
            ids.append(a.friend_send_message(connected.a_friend, NORMAL, text))
        return ids

    def read_b():
        reads = 0
        while not stop.is_set():
            assert b.friend_get_name(connected.b_friend) == a.self_get_name()
            reads += 1
        return reads

    def iterate_b():
        turns = 0
        while not stop.is_set():
            b.iterate()
            turns += 1
            time.sleep(0.001)
        return turns

    workers = [Worker(send), Worker(read_b), Worker(iterate_b)]
    for w in workers:
        w.start()
    try:
        connected.wait(lambda: len(b.of("on_friend_message")) >= count or not workers[0].is_alive()
                       and workers[0].error is not None, "every flooded message to arrive", timeout=120)
    finally:
        stop.set()
        ids, reads, turns = (w.finish(name) for w, name in zip(workers, ("the sender", "the reader", "b's iterator")))
    assert len(ids) == count and len(set(ids)) == count
    assert [m for _, _, m in b.of("on_friend_message")] == texts
    assert reads > 0 and turns > 0


def test_another_thread_waits_until_the_handler_returns(connected):
    """A call from another thread during a handler runs after the handler, not beside it, and
    gets the instance's real answer."""
    b = connected.b
    order = []
    workers = []

    def other_thread():
        order.append("called")
        order.append(("returned", b.self_get_nospam(), b.friend_exists(connected.b_friend)))

    def handler(*args):
        workers.append(Worker(other_thread))
        workers[0].start()
        while "called" not in order:
            time.sleep(0.001)
        time.sleep(0.05)  # long enough for a call that did not wait to return
        order.append("handler done")

    b.handlers["on_friend_message"] = handler
    connected.a.friend_send_message(connected.a_friend, NORMAL, "poke")
    connected.wait(lambda: order[-1:] != ["called"] and len(order) == 3, "the handler and the thread's call")
    workers[0].finish("the other thread")
    assert order == ["called", "handler done", ("returned", b.self_get_nospam(), True)]


def test_a_wait_that_would_deadlock_raises(connected):
    """Each node's handler, on its own thread, calls the other node while the other's handler
    runs: the second of the two calls would wait forever, and raises at once instead; the
    first then waits its turn and succeeds."""
    a, b = connected.a, connected.b
    inside = {"a": threading.Event(), "b": threading.Event()}
    outcomes = {}

    def cross(me, other):
        def handler(*args):
            inside[me].set()
            assert inside[other].wait(30), "the other handler never ran"
            try:
                outcomes[me] = ("ok", (a if other == "a" else b).self_get_nospam())
            except OperationFailedError as e:
                outcomes[me] = ("raised", str(e))
        return handler

    a.handlers["on_friend_message"] = cross("a", "b")
    b.handlers["on_friend_message"] = cross("b", "a")
    b.friend_send_message(connected.b_friend, NORMAL, "to a")
    a.friend_send_message(connected.a_friend, NORMAL, "to b")
    stop = threading.Event()

    def iterate_a():
        while not stop.is_set() and "a" not in outcomes:
            a.iterate()
            time.sleep(0.002)

    worker = Worker(iterate_a)
    worker.start()
    try:
        deadline = time.monotonic() + 60
        while "b" not in outcomes:
            assert time.monotonic() < deadline, f"b's handler did not finish: {outcomes}"
            b.iterate()
            time.sleep(0.002)
    finally:
        stop.set()
        worker.finish("a's iterating thread")
    assert sorted(kind for kind, _ in outcomes.values()) == ["ok", "raised"], outcomes
    assert [text for kind, text in outcomes.values() if kind == "raised"] == [DEADLOCK]


def test_a_waiter_sees_the_instance_killed_meanwhile():
    """A thread that waits for an instance which ends meanwhile (a re-initialisation that fails
    to bind, its log handler letting the thread run) gets the killed error after the set-up."""
    order = []
    workers = []

    class Logged(Tox):
        armed = False

        def on_log(self, *args):
            if not self.armed or workers:
                return
            workers.append(Worker(lambda: (order.append("called"), self.self_get_nospam())))
            workers[0].start()
            while "called" not in order:
                time.sleep(0.001)
            time.sleep(0.05)  # long enough for a call that did not wait to return
            order.append("log handler done")

    taken = fresh_options()
    busy = Tox(taken)  # holds the port, so that the re-initialisation fails to bind
    node = Logged(fresh_options())
    node.armed = True
    try:
        with pytest.raises(OperationFailedError, match="failed to initialize toxcore"):
            node.__init__(type(taken).on_port(taken.start_port))
        assert workers, "toxcore logs the failed bind"
        with pytest.raises(OperationFailedError) as raised:
            workers[0].finish("the waiting thread")
        assert str(raised.value) == KILLED and order == ["called", "log handler done"]
    finally:
        busy.kill()


FRAME_W, FRAME_H = 640, 480


def test_media_from_a_second_thread_during_a_call(in_call):
    """A second thread sends audio and video frames through a while the main thread iterates
    both nodes and both ToxAVs: every send succeeds and b receives both kinds."""
    av = in_call
    pcm = bytes(960 * 2)
    rgb = bytearray(FRAME_W * FRAME_H * 3)
    stop = threading.Event()

    def send():
        frames = 0
        while not stop.is_set():
            rgb[frames % len(rgb)] = frames % 256
            assert av.a.audio_send_frame(av.a_friend, pcm, 960, 1, 48000) is True
            assert av.a.video_send_frame(av.a_friend, FRAME_W, FRAME_H, rgb) is True
            frames += 1
            time.sleep(0.01)
        return frames

    sender = Worker(send)
    sender.start()
    try:
        av.wait(lambda: len(av.b.of("on_video_receive_frame")) >= 10 and len(av.b.of("on_audio_receive_frame")) >= 10
                or not sender.is_alive(), "b to receive audio and video from a's second thread", timeout=60)
    finally:
        stop.set()
        sent = sender.finish("the media thread")
    assert sent >= 10
    friend, width, height, frame = av.b.of("on_video_receive_frame")[-1]
    assert (friend, width, height, len(frame)) == (av.b_friend, FRAME_W, FRAME_H, FRAME_W * FRAME_H * 3)


def test_toxav_iterates_on_one_thread_and_tox_on_another(in_call):
    """toxav's iterate, which decodes without the interpreter lock, on the main thread, and
    the Tox objects iterated by a second thread that waits its turn at each: frames arrive."""
    av = in_call
    stop = threading.Event()

    def iterate_cores():
        while not stop.is_set():
            av.pair.a.iterate()
            av.pair.b.iterate()
            time.sleep(0.001)

    worker = Worker(iterate_cores)
    worker.start()
    try:
        rgb = bytes(FRAME_W * FRAME_H * 3)
        deadline = time.monotonic() + 60
        while len(av.b.of("on_video_receive_frame")) < 10 and worker.is_alive():
            assert time.monotonic() < deadline, "b received too few frames"
            assert av.a.video_send_frame(av.a_friend, FRAME_W, FRAME_H, rgb) is True
            av.a.iterate()
            av.b.iterate()
            time.sleep(0.005)
    finally:
        stop.set()
        worker.finish("the thread iterating the Tox objects")
    assert av.b.of("on_video_receive_frame")[-1][1:3] == (FRAME_W, FRAME_H)


@pytest.mark.parametrize("which", ["audio", "video"])
def test_a_bytearray_in_use_cannot_be_resized_by_another_thread(av, which):
    """While a media call holds its buffer (video with the interpreter lock released) another
    thread that keeps resizing it gets BufferError, and the call reads valid memory; outside a
    call toxav refuses the sends, after the RGB conversion ran without the lock."""
    size = 960 * 2 if which == "audio" else 1920 * 1080 * 3
    data = bytearray(size)
    stop = threading.Event()

    def resize():
        grown = False
        while not stop.is_set() or grown:
            try:
                if grown:
                    del data[-1:]
                else:
                    data.extend(b"\0")
                grown = not grown
            except BufferError:
                pass  # exported to a media call right now

    worker = Worker(resize)
    worker.start()
    try:
        for _ in range(50):
            with pytest.raises(OperationFailedError, match="send frame error"):
                if which == "audio":
                    av.a.audio_send_frame(av.a_friend, data, 960, 1, 48000)
                else:
                    av.a.video_send_frame(av.a_friend, 1920, 1080, data)
    finally:
        stop.set()
        worker.finish("the resizing thread")
    assert len(data) == size


def test_kill_from_another_thread_waits_for_the_handler(network):
    """kill() from another thread while a handler runs waits until the iteration is over: the
    handler's own calls, and its ToxAV's, still find everything live."""
    node = network.node("killed-by-thread")
    av = ToxAV(node)
    order = []
    workers = []

    def end():
        node.kill()
        order.append("killed")

    def handler(*args):
        if workers:
            return
        workers.append(Worker(end))
        workers[0].start()
        time.sleep(0.05)  # long enough for a kill that did not wait
        order.append(("handler done", node.self_get_nospam() >= 0, av.iteration_interval() >= 0))

    node.handlers["on_self_connection_status"] = handler
    deadline = time.monotonic() + 60
    while not workers:
        assert time.monotonic() < deadline, "the node never reported its DHT connection"
        node.iterate()
        time.sleep(0.002)
    workers[0].finish("kill() on the other thread")
    assert order == [("handler done", True, True), "killed"]
    with pytest.raises(OperationFailedError, match=KILLED):
        node.self_get_nospam()
    with pytest.raises(OperationFailedError, match="no toxav instance"):
        av.iteration_interval()


def test_on_log_inside_a_media_call(in_call, unraisable):
    """toxav logs through toxcore's logger from inside audio_send_frame: on_log runs (taking
    the lock, which the send holds itself), and what it raises is reported,
    since no iterate() is there to raise it; the call itself fails with toxav's code."""
    av, tox_a = in_call, in_call.pair.a
    seen = []

    def on_log(level, file, line, func, message):
        seen.append((level, func, message))
        raise RuntimeError("log handler failed")

    tox_a.on_log = on_log
    try:
        with pytest.raises(OperationFailedError, match=r"^toxav audio send frame error: 5$"):
            av.a.audio_send_frame(av.a_friend, bytes(14), 7, 1, 48000)  # 7 samples: opus refuses
    finally:
        del tox_a.on_log
    # toxav names its send function up to toxcore 0.2.20, its audio encoder from 0.2.22 on.
    func = "ac_encode" if toxcore_version() >= (0, 2, 22) else "toxav_audio_send_frame"
    assert seen == [(Tox.LOG_LEVEL_WARNING, func, "Failed to encode frame invalid argument")]
    assert [str(u.exc_value) for u in unraisable] == ["log handler failed"]
