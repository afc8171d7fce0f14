"""Resident memory over 10 000 video frames: sent (the RGB to I420 conversion into the cached
image; no call runs, so toxav refuses each frame after the conversion) and, in a call between
two local nodes, sent and received (I420 to RGB into the cached receive buffer and the bytes
copy for the handler). Growth is the largest resident size after the first frames minus the
size then."""
from __future__ import annotations

import argparse
import os
import time

from common import record, row

import drellum
import localnet
from localnet import Bootstrapd, Options, PortPool

PAGE = os.sysconf("SC_PAGE_SIZE")
# Growth still called flat: allocator and interpreter noise of a few pages; a leak of 26 bytes a
# frame would pass it over 10 000 frames.
FLAT = 256


def rss_kib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 1024


class Receiver(drellum.ToxAV):
    def __init__(self, tox):
        self.frames = 0
        self.calls = []
        self.states = []
        super().__init__(tox)

    def on_call(self, friend_number, audio, video):
        self.calls.append(friend_number)

    def on_call_state(self, friend_number, state):
        self.states.append(state)

    def on_video_receive_frame(self, friend_number, width, height, rgb):
        self.frames += 1


class Sender(Receiver):
    pass


class Node(drellum.Tox):
    online = False

    def on_friend_connection_status(self, friend_number, status):
        self.online = bool(status)


def send_only(frames: int, width: int, height: int) -> tuple[float, list[float]]:
    tox = drellum.Tox(Options.on_port(PortPool(40000).take()))
    av = drellum.ToxAV(tox)
    rgb = bytes(range(256)) * (width * height * 3 // 256 + 1)
    samples = []
    try:
        for n in range(frames):
            try:
                av.video_send_frame(0, width, height, rgb)
            except drellum.OperationFailedError:
                pass
            if n == 99:
                start = rss_kib()
            if n >= 99 and n % 500 == 0:
                samples.append(rss_kib())
        samples.append(rss_kib())
        return start, samples
    finally:
        del av
        tox.kill()


def in_call(frames: int, width: int, height: int, limit: float) -> tuple[float, list[float], int]:
    ports = PortPool(41000)
    with Bootstrapd(ports.take(), ports.take()) as bs:
        a, b = (Node(Options.on_port(ports.take())) for _ in range(2))
        for node in (a, b):
            bs.join(node)
        friend_b = a.friend_add_norequest(b.self_get_address())
        b.friend_add_norequest(a.self_get_address())
        av_a, av_b = Sender(a), Receiver(b)
        nodes = (a, b, av_a, av_b)
        try:
            localnet.iterate_until(nodes, lambda: a.online and b.online, 120, "the friends to connect")
            av_a.call(friend_b, 0, 5000)
            localnet.iterate_until(nodes, lambda: av_b.calls, 30, "the call")
            av_b.answer(av_b.calls[0], 0, 5000)
            localnet.iterate_until(nodes, lambda: av_a.states, 30, "the answer")
            rgb = bytes(range(256)) * (width * height * 3 // 256 + 1)
            samples, start, deadline = [], None, time.monotonic() + limit
            mark = 0
            while av_b.frames < frames and time.monotonic() < deadline:
                av_a.video_send_frame(friend_b, width, height, rgb)
                for node in nodes:
                    node.iterate()
                if start is None and av_b.frames >= 100:
                    start = rss_kib()
                if start is not None and av_b.frames >= mark:
                    samples.append(rss_kib())
                    mark = av_b.frames + 500
            samples.append(rss_kib())
            return start or samples[0], samples, av_b.frames
        finally:
            del av_a, av_b, nodes
            a.kill()
            b.kill()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--frames", type=int, default=10_000)
    parser.add_argument("--limit", type=float, default=240, help="seconds at most for the call")
    args = parser.parse_args()
    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    start, samples = send_only(args.frames, 640, 480)
    growth = [s - start for s in samples]
    print(f"send only, 640x480, {args.frames} frames: RSS {start:,.0f} KiB after 100, growth "
          f"{max(growth):+,.0f} KiB at most, {growth[-1]:+,.0f} KiB at the end")
    rows = [row(f"RSS growth, video_send_frame 640x480 × {args.frames:,} (no call: converted, then refused)",
                "KiB", growth, None, "", f"flat (≤ {FLAT} KiB)", FLAT, True,
                f"resident size sampled every 500 frames against the size after 100; at most {max(growth):+,.0f} KiB")]
    c_start, c_samples, received = in_call(args.frames, 160, 120, args.limit)
    c_growth = [s - c_start for s in c_samples]
    print(f"call, 160x120, {received} frames received: RSS {c_start:,.0f} KiB after 100, growth "
          f"{max(c_growth):+,.0f} KiB at most, {c_growth[-1]:+,.0f} KiB at the end")
    rows.append(row(f"RSS growth, call at 160x120, {received:,} frames sent and received", "KiB", c_growth, None,
                    "", f"flat (≤ {FLAT} KiB)", FLAT, True,
                    f"both nodes and both toxav instances in this process (encoder, decoder, network buffers "
                    f"included); at most {max(c_growth):+,.0f} KiB after the first 100 frames"))
    record("memory", rows)


if __name__ == "__main__":
    main()
