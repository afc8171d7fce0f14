"""Short messages delivered to a Python on_friend_message, two local nodes iterated in a tight
loop, side by side with the same exchange written in C against libtoxcore."""
from __future__ import annotations

import argparse
import statistics
import time

from common import build_c, connect_pair, record, row, run_c, summary

import drellum
import localnet
from localnet import Bootstrapd, Options, PortPool

TEXT = "benchmark message"


class Counter(drellum.Tox):
    def __init__(self, options):
        self.received = self.receipts = 0
        self.online = False
        super().__init__(options)

    def on_friend_message(self, friend_number, kind, message):
        self.received += 1

    def on_friend_read_receipt(self, friend_number, receipt):
        self.receipts += 1

    def on_friend_connection_status(self, friend_number, status):
        self.online = status


def python_rate(bs: Bootstrapd, ports: PortPool, count: int, window: int) -> float:
    a, b = (Counter(Options.on_port(ports.take())) for _ in range(2))
    try:
        friend_b = connect_pair(a, b, bs)
        send, iterate_a, iterate_b = a.friend_send_message, a.iterate, b.iterate
        normal = drellum.Tox.MESSAGE_TYPE_NORMAL
        sent = 0
        start = time.perf_counter()
        deadline = start + 300
        while b.received < count:
            while sent < count and sent - a.receipts < window:
                send(friend_b, normal, TEXT)
                sent += 1
            iterate_a()
            iterate_b()
            if time.perf_counter() > deadline:
                raise SystemExit(f"only {b.received} of {count} messages arrived")
        return count / (time.perf_counter() - start)
    finally:
        a.kill()
        b.kill()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--window", type=int, default=256, help="messages in flight at most")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    exe = build_c("messages")
    ports = PortPool()
    with Bootstrapd(ports.take(), ports.take()) as bs:
        c, py = [], []
        for _ in range(args.rounds):
            c.append(run_c(exe, bs, ports, args.count, args.window, timeout=600))
            py.append(python_rate(bs, ports, args.count, args.window))
    ratio = statistics.median(py) / statistics.median(c)
    print(f"messages/s  C: {summary(c)}")
    print(f"messages/s  Python handlers: {summary(py)}")
    print(f"ratio Python/C: {ratio:.2f} (goal >= 0.9)")
    record("messages", [row("messages to a Python on_friend_message, two local nodes", "msg/s", py, c,
                            "the same in C", "≥ 0.9 ×", 0.9, False)])


if __name__ == "__main__":
    main()
