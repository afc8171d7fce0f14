"""Media work without the interpreter lock: four 720p calls in one process (four pairs of
nodes), each pair driven by a thread of its own, against the same four driven by one thread;
and a pure-Python counting thread's rate and CPU time while another thread streams 720p at 30 fps,
against the same with that thread idle. With --trace (./run shell .venv/bin/python bench/threads.py
--trace) only the rounds of the stream beside a CPU-bound thread, each with what its time went to."""
from __future__ import annotations

import argparse
import ctypes
import os
import sys
import threading
import time
from pathlib import Path

from common import build_library, record, row, summary

import drellum
import localnet
from localnet import Bootstrapd, Options, PortPool

WIDTH, HEIGHT = 1280, 720
VIDEO_KBPS = 4000
ACCEPTING_V = drellum.ToxAV.FRIEND_CALL_STATE_ACCEPTING_V


class Peer(drellum.Tox):
    def __init__(self, options: Options) -> None:
        self.online = False
        super().__init__(options)

    def on_friend_connection_status(self, friend_number: int, status: bool) -> None:
        self.online = status


class Media(drellum.ToxAV):
    def __init__(self, tox: drellum.Tox) -> None:
        self.received = 0
        self.calls: list[int] = []
        self.state = 0
        super().__init__(tox)

    def on_call(self, friend_number: int, audio_enabled: int, video_enabled: int) -> None:
        self.calls.append(friend_number)

    def on_call_state(self, friend_number: int, state: int) -> None:
        self.state = state

    def on_audio_bit_rate(self, friend_number: int, rate: int) -> None:
        pass

    def on_video_bit_rate(self, friend_number: int, rate: int) -> None:
        pass

    def on_audio_receive_frame(self, *args: object) -> None:
        pass

    def on_video_receive_frame(self, friend_number: int, width: int, height: int, rgb: bytes) -> None:
        self.received += 1


def frames(count: int) -> list[bytes]:
    """Distinct 720p frames (a gradient shifted along), so that the encoder does real work."""
    row = bytes(v for x in range(WIDTH) for v in (x * 255 // WIDTH, 255 - x * 255 // WIDTH, x % 256))
    base = b"".join(row[y % WIDTH * 3:] + row[:y % WIDTH * 3] for y in range(HEIGHT))
    return [base[i * 3 * 41:] + base[:i * 3 * 41] for i in range(count)]


class Call:
    """Two friends in a video call, a sending to b."""

    def __init__(self, ports: PortPool) -> None:
        self.a, self.b = Peer(Options.on_port(ports.take())), Peer(Options.on_port(ports.take()))
        self.av_a, self.av_b = Media(self.a), Media(self.b)
        self.friend = 0  # b's friend number on a

    def iterate(self) -> None:
        self.a.iterate()
        self.b.iterate()
        self.av_a.iterate()
        self.av_b.iterate()

    def start(self) -> None:
        assert self.av_a.call(self.friend, 0, VIDEO_KBPS)
        localnet.wait_until(lambda: self.av_b.calls, 30, "b to see the call", step=self.iterate, interval=0.002)
        assert self.av_b.answer(self.av_b.calls[0], 0, VIDEO_KBPS)
        localnet.wait_until(lambda: self.av_a.state & ACCEPTING_V, 30, "a to see b answer", step=self.iterate,
                            interval=0.002)

    def kill(self) -> None:
        self.a.kill()  # ends the toxav instance made on it too
        self.b.kill()


def connect(calls: list[Call], bs: Bootstrapd) -> None:
    nodes = [n for c in calls for n in (c.a, c.b)]
    for node in nodes:
        node.bootstrap(bs.host, bs.port, bs.public_key)
    for c in calls:
        c.friend = c.a.friend_add_norequest(c.b.self_get_address())
        c.b.friend_add_norequest(c.a.self_get_address())
    localnet.iterate_until(nodes, lambda: all(n.online for n in nodes), 120, "the four pairs to connect")
    for c in calls:
        c.start()


def drive(calls: list[Call], video: list[bytes], until: float, counts: dict[int, int]) -> None:
    """Sends a frame on each call and iterates everything, in turn, until ``until``."""
    while time.perf_counter() < until:
        for c in calls:
            try:
                c.av_a.video_send_frame(c.friend, WIDTH, HEIGHT, video[counts[id(c)] % len(video)])
                counts[id(c)] += 1
            except drellum.OperationFailedError:
                pass  # toxav's send queue was full: the frame is dropped, as a live source would
            c.iterate()


def round_of(calls: list[Call], video: list[bytes], seconds: float, threaded: bool) -> tuple[float, float]:
    """Frames per second sent (all calls together) and received, over one timed window."""
    counts = {id(c): 0 for c in calls}
    received = sum(c.av_b.received for c in calls)
    start = time.perf_counter()
    until = start + seconds
    if threaded:
        workers = [threading.Thread(target=drive, args=([c], video, until, counts)) for c in calls]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    else:
        drive(calls, video, until, counts)
    elapsed = time.perf_counter() - start
    return sum(counts.values()) / elapsed, (sum(c.av_b.received for c in calls) - received) / elapsed


def counting_rate(seconds: float, work=None) -> tuple[float, float]:
    """Increments per second of a pure-Python counting thread while ``work(until)`` runs on
    this thread (or this thread just waits), and the thread's CPU time per second: the share of
    the time it held the interpreter lock and ran, which the speed of the shared machine's
    cores leaves out."""
    stop = threading.Event()
    count = [0]
    cpu = [0.0]

    def counter() -> None:
        n = 0
        first = time.thread_time()
        while not stop.is_set():
            for _ in range(1000):
                n += 1
        count[0] = n
        cpu[0] = time.thread_time() - first

    t = threading.Thread(target=counter)
    start = time.perf_counter()
    t.start()
    until = start + seconds
    if work is None:
        stop.wait(seconds)
    else:
        work(until)
    stop.set()
    t.join()
    elapsed = time.perf_counter() - start
    return count[0] / elapsed, cpu[0] / elapsed


def pause_until(next_frame: float) -> None:
    """The stream loop's pause between iterations: 2 ms, or up to the next frame's deadline if
    that comes sooner, and none once a frame is due: a sender on a clock that is late sends at
    once rather than sleeping first, so that a late frame is caught up instead of every delay
    adding up."""
    wait = min(0.002, next_frame - time.perf_counter())
    if wait > 0:
        time.sleep(wait)


def stream_30fps(call: Call, video: list[bytes]):
    def work(until: float) -> None:
        sent = 0
        next_frame = time.perf_counter()
        while time.perf_counter() < until:
            if time.perf_counter() >= next_frame:
                try:
                    call.av_a.video_send_frame(call.friend, WIDTH, HEIGHT, video[sent % len(video)])
                except drellum.OperationFailedError:
                    pass
                sent += 1
                next_frame += 1 / 30
            call.iterate()
            pause_until(next_frame)
    return work


def trace_shim() -> Path:
    """bench/c/lock_trace.c built as a library to preload."""
    return build_library("lock_trace", "-ldl")


class Trace:
    """What one busy round's time went to, from the calls that bench/c/lock_trace.c notes
    (preloaded with --trace) and the loop's own clock readings."""

    RESTORE, ENSURE, SEND, SLEEP = 1, 2, 3, 4  # as in lock_trace.c

    class Event(ctypes.Structure):
        _fields_ = [("kind", ctypes.c_int32), ("tid", ctypes.c_int32), ("start", ctypes.c_double),
                    ("end", ctypes.c_double)]

    def __init__(self, library: str) -> None:
        self.shim = ctypes.CDLL(library)
        self.buffer = (self.Event * (1 << 20))()

    def begin(self, spinner: int) -> None:
        self.shim.trace_take(self.buffer, len(self.buffer))
        self.spinner = spinner
        self.sched = {tid: schedstat(tid) for tid in (threading.get_native_id(), spinner)}
        self.sends: list[tuple[float, float, float, bool]] = []  # deadline, start, end, refused
        self.decodes: list[tuple[float, float]] = []  # b's ToxAV iterates that delivered a frame
        self.sleeps: list[tuple[float, float]] = []

    def report(self, index: int, fps: float, received: int) -> str:
        me = threading.get_native_id()
        n = self.shim.trace_take(self.buffer, len(self.buffer))
        events = [(e.kind, e.start, e.end) for e in self.buffer[:n] if e.tid == me]

        def inside(kind: int, a: float, b: float) -> float:
            return sum(e - s for k, s, e in events if k == kind and s >= a and e <= b)

        def waited(a: float, b: float) -> float:
            # Lock takes within [a, b]; PyGILState_Ensure may take it through PyEval_RestoreThread.
            spans = sorted((s, e) for k, s, e in events if k in (self.RESTORE, self.ENSURE) and s >= a and e <= b)
            total, reach = 0.0, a
            for s, e in spans:
                total += max(0.0, e - max(s, reach))
                reach = max(reach, e)
            return total

        late = [start - due for due, start, _, _ in self.sends]
        encode = [inside(self.SEND, a, b) for _, a, b, _ in self.sends]
        send_wait = [waited(a, b) for _, a, b, _ in self.sends]
        decode_wait = [waited(a, b) for a, b in self.decodes]
        slept = [inside(self.SLEEP, a, b) for a, b in self.sleeps]
        sleep_wait = [b - a - s for (a, b), s in zip(self.sleeps, slept)]
        queued = {tid: schedstat(tid)[1] - before for tid, (_, before) in self.sched.items()}

        def ms(values: list[float]) -> str:
            v = sorted(values) or [0.0]
            return "/".join(f"{v[int(p * (len(v) - 1))] * 1e3:.1f}" for p in (0.5, 0.9, 1.0))

        return (f"round {index}: {fps:.1f} fps, {len(self.sends)} frames sent "
                f"({sum(r for *_, r in self.sends)} refused), {received} received, load {os.getloadavg()[0]:.1f}\n"
                f"  ms p50/p90/max: late {ms(late)}; encode {ms(encode)}; lock back after encode {ms(send_wait)}; "
                f"decode iterate {ms([b - a for a, b in self.decodes])}, its lock waits {ms(decode_wait)}; "
                f"sleep {ms(slept)}, lock back after {ms(sleep_wait)}\n"
                f"  run-queue wait in the round: stream thread {queued[me]:.2f} s, busy thread "
                f"{queued[self.spinner]:.2f} s")


def schedstat(tid: int) -> tuple[float, float]:
    """A thread's CPU time and time waiting for a CPU so far (s)."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        cpu, queued, _ = f.read().split()
    return int(cpu) / 1e9, int(queued) / 1e9


def busy_stream(call: Call, video: list[bytes], seconds: float, trace: Trace | None = None,
                index: int = 0) -> tuple[float, list[float]]:
    """A 720p stream at 30 fps on ``call`` beside a CPU-bound Python thread: the frames per
    second that b received, and the durations (ms) of the ToxAV iterates (a's and b's) that
    delivered no video frame. The sender paces by absolute deadlines, as a sender on a clock
    does: a frame every 1/30 s, sent at once when late."""
    stop = threading.Event()

    def spin() -> None:
        n = 0
        while not stop.is_set():
            for _ in range(1000):
                n += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    quiet: list[float] = []
    try:
        if trace:
            trace.begin(spinner.native_id)
        received = call.av_b.received
        sent, start = 0, time.perf_counter()
        until, next_frame = start + seconds, start
        while time.perf_counter() < until:
            if time.perf_counter() >= next_frame:
                t = time.perf_counter()
                refused = False
                try:
                    call.av_a.video_send_frame(call.friend, WIDTH, HEIGHT, video[sent % len(video)])
                except drellum.OperationFailedError:
                    refused = True
                if trace:
                    trace.sends.append((next_frame, t, time.perf_counter(), refused))
                sent += 1
                next_frame += 1 / 30
            call.a.iterate()
            call.b.iterate()
            for av in (call.av_a, call.av_b):
                before = call.av_b.received
                t = time.perf_counter()
                av.iterate()
                took = time.perf_counter() - t
                if call.av_b.received == before:
                    quiet.append(took * 1e3)
                elif trace:
                    trace.decodes.append((t, t + took))
            t = time.perf_counter()
            pause_until(next_frame)
            if trace and time.perf_counter() - t > 1e-4:
                trace.sleeps.append((t, time.perf_counter()))
        elapsed = time.perf_counter() - start
        fps = (call.av_b.received - received) / elapsed
        if trace:
            print(trace.report(index, fps, call.av_b.received - received), flush=True)
        return fps, quiet
    finally:
        stop.set()
        spinner.join()


def p90(values: list[float]) -> float:
    return sorted(values)[int(0.9 * (len(values) - 1))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=float, default=4.0, help="length of one timed window")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--busy-rounds", type=int, default=10, help="rounds of the stream beside a busy thread")
    parser.add_argument("--trace", action="store_true",
                        help="only the busy rounds, each with what its time went to (records no rows)")
    args = parser.parse_args()
    trace = None
    if args.trace:
        shim = trace_shim()
        if os.environ.get("LD_PRELOAD") != str(shim):
            os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, "LD_PRELOAD": str(shim)})
        trace = Trace(str(shim))
        del os.environ["LD_PRELOAD"]  # not for the bootstrap node
    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    cores = f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable"
    print(cores)
    video = frames(8)
    ports = PortPool()
    with Bootstrapd(ports.take(), ports.take()) as bs:
        calls = [Call(ports) for _ in range(4)]
        try:
            connect(calls, bs)
            round_of(calls, video, 3.0, False)  # the encoders settle on their bit rate
            if trace:
                for i in range(args.busy_rounds):
                    busy_stream(calls[0], video, args.seconds, trace, i)
                return
            one: list[tuple[float, float]] = []
            four: list[tuple[float, float]] = []
            idle: list[tuple[float, float]] = []
            busy: list[tuple[float, float]] = []
            for _ in range(args.rounds):
                one.append(round_of(calls, video, args.seconds, False))
                four.append(round_of(calls, video, args.seconds, True))
                idle.append(counting_rate(args.seconds))
                busy.append(counting_rate(args.seconds, stream_30fps(calls[0], video)))
            streamed: list[float] = []
            quiet_p90: list[float] = []
            for _ in range(args.busy_rounds):
                fps, quiet = busy_stream(calls[0], video, args.seconds)
                streamed.append(fps)
                quiet_p90.append(p90(quiet))
        finally:
            for c in calls:
                c.kill()
    for name, values in (("one thread", one), ("four threads", four)):
        print(f"{name}: sent {summary([s for s, _ in values])} frames/s, received "
              f"{summary([r for _, r in values])} frames/s")
    print(f"counting thread: idle {summary([r for r, _ in idle])}/s, beside a 30 fps 720p stream "
          f"{summary([r for r, _ in busy])}/s; CPU share idle {summary([c for _, c in idle])}, beside the stream "
          f"{summary([c for _, c in busy])}")
    print(f"beside a busy thread: 720p at 30 fps received at {summary(streamed)} frames/s; ToxAV.iterate "
          f"without a frame, p90 of each round {summary(quiet_p90)} ms")
    note = (f"{cores}; 720p at {VIDEO_KBPS} kbit/s, each thread sending as fast as its call goes. The encoder's "
            "rate control spends fewer bits on each frame the more frames come, which makes frames cheaper at "
            "the higher rate; the one-thread rounds after a four-thread round also run faster than the first")
    record("threads", [
        row("four 720p calls, a thread per call: frames sent", "frames/s", [s for s, _ in four],
            [s for s, _ in one], "the same on one thread", "≥ 3 ×", 3.0, False, note),
        row("four 720p calls, a thread per call: frames received", "frames/s", [r for _, r in four],
            [r for _, r in one], "the same on one thread", "≥ 3 ×", 3.0, False),
        row("pure-Python counting thread beside a 720p stream at 30 fps", "M/s", [r / 1e6 for r, _ in busy],
            [r / 1e6 for r, _ in idle], "the same thread, the other idle", "≥ 0.9 ×", 0.9, False),
        row("pure-Python counting thread beside a 720p stream at 30 fps: its CPU time per second", "s/s",
            [c for _, c in busy], [c for _, c in idle], "the same thread, the other idle", "—", None, False,
            "thread CPU time over the round: the share of the time the counting thread held the interpreter lock "
            "and ran, which leaves out how fast the shared machine's cores ran it in that round"),
        row("720p stream at 30 fps beside a CPU-bound Python thread: frames received, each round", "frames/s",
            streamed, None, "", "≥ 29.5 in every round", 29.5, False,
            f"{args.busy_rounds} rounds of {args.seconds:g} s; the sender paces by absolute deadlines (a frame every "
            "1/30 s, sent at once when late) and between frames iterates both nodes and both ToxAVs every 2 ms or "
            "so, the busy thread counts in pure Python meanwhile; --trace shows what each round's time went to"),
        row("ToxAV.iterate beside a CPU-bound Python thread, iterations without a video frame: p90 of each round",
            "ms", quiet_p90, None, "", "≤ 1 ms in every round", 1.0, True),
    ])


if __name__ == "__main__":
    main()
