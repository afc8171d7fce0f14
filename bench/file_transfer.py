"""A 50 MB file between two local nodes, chunks served by a Python on_file_chunk_request and stored
by a Python on_file_recv_chunk, side by side with the same transfer written in C against libtoxcore.
Both iterate the two nodes in a tight loop and time a second transfer, after one that warms the
connection up."""
from __future__ import annotations

import argparse
import random
import statistics
import time

from common import build_c, connect_pair, record, row, run_c, summary

import drellum
import localnet
from localnet import Bootstrapd, Options, PortPool

FILE_ID = "drellum benchmark file id 000000"


class Node(drellum.Tox):
    def __init__(self, options, source: bytes, target: bytearray):
        self.source, self.target = source, target
        self.online = self.done = False
        super().__init__(options)

    def on_friend_connection_status(self, friend_number, status):
        self.online = status

    def on_file_chunk_request(self, friend_number, file_number, position, length):
        if length:
            self.file_send_chunk(friend_number, file_number, position, self.source[position:position + length])

    def on_file_recv(self, friend_number, file_number, kind, file_size, filename):
        self.file_control(friend_number, file_number, drellum.Tox.FILE_CONTROL_RESUME)

    def on_file_recv_chunk(self, friend_number, file_number, position, data):
        if data is None:
            self.done = True
        else:
            self.target[position:position + len(data)] = data


def python_transfer(a: Node, b: Node, friend_b: int, length: int) -> float:
    b.done = False
    b.target[:length] = bytes(length)
    iterate_a, iterate_b = a.iterate, b.iterate
    start = time.perf_counter()
    a.file_send(friend_b, drellum.Tox.FILE_KIND_DATA, length, FILE_ID, "bench.bin")
    deadline = start + 300
    while not b.done:
        iterate_a()
        iterate_b()
        if time.perf_counter() > deadline:
            raise SystemExit("the file did not arrive")
    seconds = time.perf_counter() - start
    if b.target[:length] != a.source[:length]:
        raise SystemExit("the received file differs")
    return seconds


def python_rate(bs: Bootstrapd, ports: PortPool, data: bytes, size: int, warmup: int) -> float:
    source, target = data, bytearray(len(data))
    a, b = (Node(Options.on_port(ports.take()), source, target) for _ in range(2))
    try:
        friend_b = connect_pair(a, b, bs)
        if warmup:
            python_transfer(a, b, friend_b, warmup)
        return size / 1e6 / python_transfer(a, b, friend_b, size)
    finally:
        a.kill()
        b.kill()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=50, help="MB in the timed transfer")
    parser.add_argument("--warmup", type=int, default=8, help="MB sent first, untimed")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    exe = build_c("file_transfer")
    data = random.Random(1).randbytes(max(args.size, args.warmup) << 20)
    ports = PortPool()
    with Bootstrapd(ports.take(), ports.take()) as bs:
        c, py = [], []
        for _ in range(args.rounds):
            c.append(run_c(exe, bs, ports, args.size, args.warmup))
            py.append(python_rate(bs, ports, data, args.size << 20, args.warmup << 20))
    ratio = statistics.median(py) / statistics.median(c)
    print(f"file transfer of {args.size} MB, MB/s  C: {summary(c)}")
    print(f"file transfer of {args.size} MB, MB/s  Python handlers: {summary(py)}")
    print(f"ratio Python/C: {ratio:.2f} (goal >= 0.95)")
    record("file_transfer", [row(f"file transfer of {args.size} MB through Python chunk handlers", "MB/s", py, c,
                                 "the same in C", "≥ 0.95 ×", 0.95, False)])


if __name__ == "__main__":
    main()
