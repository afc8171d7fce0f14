"""Short messages delivered to a Python on_friend_message, two local nodes iterated in a tight
loop, side by side with the same exchange written in C against libtoxcore, with two bounds on
the messages in flight: 256, where toxcore's pacing sets the rate (it acknowledges every 50 ms
or so, so both sides move about 256 / 0.05 messages a second), and 4096, where the CPU does.
Rates, and the CPU time of the process (both nodes) per message, split into user space and
kernel."""
from __future__ import annotations

import argparse
import resource
import statistics
import time

from common import build_c, connect_pair, record, row, run_c_numbers, summary

import drellum
import localnet
from localnet import Bootstrapd, Options, PortPool

TEXT = "benchmark message"
PACED, CPU_BOUND = 256, 4096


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


def python_run(bs: Bootstrapd, ports: PortPool, count: int, window: int) -> tuple[float, float, float, float]:
    """Messages per second and CPU µs per message (all, user space, kernel), as the C baseline
    measures them."""
    a, b = (Counter(Options.on_port(ports.take())) for _ in range(2))
    try:
        friend_b = connect_pair(a, b, bs)
        send, iterate_a, iterate_b = a.friend_send_message, a.iterate, b.iterate
        normal = drellum.Tox.MESSAGE_TYPE_NORMAL
        sent = 0
        before = resource.getrusage(resource.RUSAGE_SELF)
        start, cpu_start = time.perf_counter(), time.process_time()
        deadline = start + 300
        while b.received < count:
            while sent < count and sent - a.receipts < window:
                send(friend_b, normal, TEXT)
                sent += 1
            iterate_a()
            iterate_b()
            if time.perf_counter() > deadline:
                raise SystemExit(f"only {b.received} of {count} messages arrived")
        took, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        after = resource.getrusage(resource.RUSAGE_SELF)
        return (count / took, cpu * 1e6 / count, (after.ru_utime - before.ru_utime) * 1e6 / count,
                (after.ru_stime - before.ru_stime) * 1e6 / count)
    finally:
        a.kill()
        b.kill()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=20000, help="messages with 256 in flight")
    parser.add_argument("--cpu-count", type=int, default=100000, help="messages with 4096 in flight")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    exe = build_c("messages")
    ports = PortPool()
    runs = {PACED: args.count, CPU_BOUND: args.cpu_count}
    rate = {(who, w): [] for who in ("c", "py") for w in runs}
    cpu = {(who, w): [] for who in ("c", "py") for w in runs}
    user = {(who, w): [] for who in ("c", "py") for w in runs}
    kernel = {(who, w): [] for who in ("c", "py") for w in runs}
    with Bootstrapd(ports.take(), ports.take()) as bs:
        for n in range(args.rounds):
            for window, count in runs.items():
                # C and Python in turn, which one first alternating, so that a drift in the
                # machine's load falls on both alike.
                for who in ("c", "py") if n % 2 == 0 else ("py", "c"):
                    if who == "c":
                        c_cpu, c_rate, c_user, c_kernel = run_c_numbers(exe, bs, ports, count, window, timeout=600)
                        got = c_rate, c_cpu, c_user, c_kernel
                    else:
                        got = python_run(bs, ports, count, window)
                    for values, value in zip((rate, cpu, user, kernel), got):
                        values[who, window].append(value)
    rows = []
    for window in runs:
        for name, values in (("messages/s", rate), ("CPU µs/message", cpu), ("user-space CPU µs/message", user),
                             ("kernel CPU µs/message", kernel)):
            print(f"{window} in flight, {name}  C: {summary(values['c', window])}")
            print(f"{window} in flight, {name}  Python handlers: {summary(values['py', window])}")
        ratio = statistics.median(rate["py", window]) / statistics.median(rate["c", window])
        print(f"{window} in flight: rate Python/C {ratio:.2f}, CPU per message Python/C "
              f"{statistics.median(cpu['py', window]) / statistics.median(cpu['c', window]):.2f}")
    rows.append(row(f"messages to a Python on_friend_message, {CPU_BOUND} in flight (CPU-bound)", "msg/s",
                    rate["py", CPU_BOUND], rate["c", CPU_BOUND], "the same in C", "≥ 0.95 ×", 0.95, False,
                    "both nodes in one process, iterated in a tight loop; the machine was shared with other "
                    "developers' builds and tests while this ran"))
    rows.append(row(f"CPU per message, {CPU_BOUND} in flight (both nodes)", "µs", cpu["py", CPU_BOUND],
                    cpu["c", CPU_BOUND], "the same in C", "≤ 1.05 × (≥ 0.95 × C's messages per CPU second)",
                    1 / 0.95, True))
    rows.append(row(f"user-space CPU per message, {CPU_BOUND} in flight", "µs", user["py", CPU_BOUND],
                    user["c", CPU_BOUND], "the same in C", "—", None, True,
                    "getrusage around the timed loop of each process; the interpreter, the module, toxcore, "
                    "libsodium and libc together"))
    rows.append(row(f"kernel CPU per message, {CPU_BOUND} in flight", "µs", kernel["py", CPU_BOUND],
                    kernel["c", CPU_BOUND], "the same in C", "—", None, True,
                    "both processes spend most of their time in the kernel: toxcore allocates a buffer for each "
                    "encryption and decryption and libsodium locks it into memory (madvise, mlock, munlock: about "
                    "17 of the 19 system calls per message, by strace, the same number in either process)"))
    rows.append(row(f"messages to a Python on_friend_message, {PACED} in flight (toxcore's pacing)", "msg/s",
                    rate["py", PACED], rate["c", PACED], "the same in C", "≥ 0.9 ×", 0.9, False,
                    "toxcore acknowledges about every 50 ms: with 256 in flight the rate is its pacing, "
                    "not the binding's cost"))
    record("messages", rows)


if __name__ == "__main__":
    main()
