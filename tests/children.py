"""Cases that each run in a child process, so that a crash fails only its own case: the runner
that starts them and collects their outcomes, and what every case script shares (its command
line, its pair of fresh friends, its result line).

A case script prints one line starting "RESULT " when its checks are done and exits 0 when they
passed, 1 when one failed, and NOT_SET_UP when its nodes could not get far enough for the case
to begin (the network was too slow for it).
"""
from __future__ import annotations

import argparse
import select
import subprocess
import sys
import time
from pathlib import Path

ROOT = str(Path(__file__).resolve().parent.parent)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # a case script runs from tests/; localnet is in the project's root
import localnet  # noqa: E402

NOT_SET_UP = 2


# --- in the test process ---

def run(script, cases, *, bootstrapd, ports, ports_each, logs, timeout, args=lambda case: (), at_once=None,
        again=False, linger=False):
    """Runs `script` once for each case in `cases` and returns their (exit code, output) by case:
    an exit code is a text where the case was killed or never started.

    Every child gets `args(case)`, the bootstrap node's address and `ports_each` fresh ports of
    `ports`. At most `at_once` run together (all at once by default). With `again`, a case that
    exits NOT_SET_UP runs once more, at the end, on fresh ports. With `linger`, a case that has
    reported keeps its nodes running (the others' onion packets still pass through them) until
    every case has, then all are stopped by closing their stdin; one that was not set up ends
    instead (with `again`, its second run is awaited). What is still running after
    `timeout` s for the whole table is killed."""
    waiting = list(cases)
    running = {}  # case -> (process, log)
    results = {}
    retried = set()
    said = set()  # cases whose result line is out

    def start(case):
        name = "-".join(str(part) for part in case).replace(" ", "-")
        log = open(Path(logs) / f"{name}{'-again' if case in retried else ''}.log", "w+")
        said.discard(case)
        argv = [sys.executable, "-u", str(script), *map(str, args(case)), "--host", bootstrapd.host,
                "--port", str(bootstrapd.port), "--tcp-port", str(bootstrapd.tcp_port),
                "--key", bootstrapd.public_key, "--ports", *(str(ports.take()) for _ in range(ports_each))]
        running[case] = (subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                          stdin=subprocess.PIPE if linger else subprocess.DEVNULL), log)

    def reported(case):
        # A case that was not set up and runs again has not reported yet: its process ends
        # (it does not linger), and its second run reports.
        if case not in said:
            log = running[case][1]
            log.seek(0)
            text = log.read()
            if "RESULT " in text and not (again and case not in retried and "RESULT not set up" in text):
                said.add(case)
        return case in said

    def collect(case, code):
        proc, log = running.pop(case)
        log.seek(0)
        results[case] = (code, log.read())
        log.close()

    deadline = time.monotonic() + timeout
    while (waiting or running) and time.monotonic() < deadline:
        busy = [case for case, (proc, _) in running.items() if proc.poll() is None and not (linger and reported(case))]
        for _ in range(min(len(waiting), (at_once or len(waiting)) - len(busy))):
            start(waiting.pop(0))
        for case, (proc, log) in list(running.items()):
            if proc.poll() is None:
                continue
            collect(case, proc.returncode)
            if again and proc.returncode == NOT_SET_UP and case not in retried:
                retried.add(case)
                waiting.append(case)
        if linger and not waiting and all(reported(case) for case in running):
            break
        time.sleep(0.2)
    for proc, log in running.values():
        if proc.stdin is not None:
            proc.stdin.close()
    for case, (proc, log) in list(running.items()):
        try:
            code = proc.wait(30 if linger else 0)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = f"killed, still running after {timeout} s"
        collect(case, code)
    for case in waiting:
        results[case] = (f"not started within {timeout} s", "")
    return results


# --- in a case script ---

class Failed(Exception):
    pass


class SetUpFailed(Exception):
    """The nodes did not get far enough for the case to begin (exit status NOT_SET_UP)."""


def check(condition, what):
    if not condition:
        raise Failed(what)


def parser(doc=None):
    """The command line every case script takes from run(); scripts add their own arguments."""
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tcp-port", type=int, required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ports", type=int, nargs="+", required=True, help="fresh UDP ports")
    return parser


def enter(tox, args):
    """Bootstraps `tox` to the node on the command line, over UDP and as a TCP relay."""
    tox.bootstrap(args.host, args.port, args.key)
    tox.add_tcp_relay(args.host, args.tcp_port, args.key)


def fresh_friends(make, ports, idle, tox=lambda node: node, made=None):
    """Two nodes made by `make(name, port)` on the next two of `ports`, made friends; `made(a, b)`
    runs before the friend request. Now and then a new pair finds no way to each other through
    the onion for minutes: then it is put in `idle`, to be kept running (nodes that vanish slow
    the others' onion down), and another pair is made on fresh ports. Returns (a, b, b's number
    on a, a's number on b); `tox(node)` is the Tox of a node."""
    for attempt in range(len(ports) // 2):
        a, b = make("a", ports[2 * attempt]), make("b", ports[2 * attempt + 1])
        if made is not None:
            made(a, b)
        try:
            return (a, b, *localnet.befriend(tox(a), tox(b), timeout=25))
        except localnet.WaitTimeout as e:
            print(f"attempt {attempt + 1}: {e}", flush=True)
            idle += [a, b]
    raise Failed("no pair of fresh nodes became friends")


def result(case):
    """Runs `case()` and prints its result line; the exit status."""
    try:
        case()
    except SetUpFailed as e:
        print(f"RESULT not set up: {e}", flush=True)
        return NOT_SET_UP
    except (Failed, localnet.WaitTimeout) as e:
        print(f"RESULT failed: {e}", flush=True)
        return 1
    print("RESULT ok", flush=True)
    return 0


def linger(step):
    """Runs `step()` until stdin is closed (see run()'s `linger`)."""
    while not select.select([sys.stdin], [], [], 0)[0]:
        step()
        time.sleep(0.005)
