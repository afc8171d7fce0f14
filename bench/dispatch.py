"""Instructions per message under callgrind, which counts the same however loaded the machine
is: the 4096-in-flight exchange of bench/messages.py (two local nodes in one process, a Python
on_friend_message and on_friend_read_receipt per message), counted from the first message sent
to the last one received, split by object: the module and the interpreter (libpython is linked
into the python executable here), toxcore, libsodium, libc and the rest; beside the same
exchange in C."""
from __future__ import annotations

import argparse
import ctypes
import re
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

from common import BUILD, ROOT, build_library, record, row

COUNT, WINDOW = 3000, 4096


def build(name: str, source: str, *flags: str) -> Path:
    target = BUILD / name
    BUILD.mkdir(parents=True, exist_ok=True)
    src = ROOT / "bench" / "c" / source
    if not target.exists() or target.stat().st_mtime < src.stat().st_mtime:
        pc = subprocess.run(["pkg-config", "--cflags", "--libs", "toxcore"], check=True, capture_output=True,
                            text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-o", str(target), str(src), *flags, *pc], check=True)
    return target


def self_cost_by_object(path: Path) -> dict[str, int]:
    """Instructions (Ir) spent in each object's own code, from a callgrind output file."""
    names: dict[str, dict[str, str]] = defaultdict(dict)
    cost: dict[str, int] = defaultdict(int)
    obj, after_calls = "?", False

    def name(kind: str, text: str) -> str:
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    for line in path.read_text(errors="replace").splitlines():
        if line.startswith("ob="):
            obj = name("ob", line[3:])
        elif line.startswith("cob="):
            name("ob", line[4:])
        elif line.startswith(("fn=", "cfn=", "fl=", "fi=", "fe=", "cfi=", "cfl=")):
            kind = line.split("=", 1)[0]
            name("fn" if kind.endswith("fn") else "fl", line.split("=", 1)[1])
        elif line.startswith("calls="):
            after_calls = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            if after_calls:
                after_calls = False  # a call's inclusive cost: the callee's own lines count it
                continue
            parts = line.split()
            if len(parts) >= 2:
                cost[obj] += int(parts[1])
    return cost


def group(obj: str) -> str:
    base = Path(obj).name
    for key, label in (("drellum", "module"), ("python3", "libpython"), ("libtoxcore", "toxcore"),
                       ("libsodium", "libsodium"), ("libc.so", "libc")):
        if key in base:
            return label
    return "other"


def counted(cmd: list[str], out_dir: Path, env: dict | None = None) -> dict[str, int]:
    """Runs ``cmd`` under callgrind with collection zeroed and dumped by the program's marks; the
    instructions of the marked part, by group."""
    prefix = out_dir / "callgrind.out"
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=no", "--compress-strings=no",
                    f"--callgrind-out-file={prefix}.%p", *cmd], check=True, capture_output=True, timeout=1800,
                   env=env)
    dumps = [p for p in out_dir.glob("callgrind.out.*") if re.search(r"\.\d+\.\d+$", p.name)]
    if len(dumps) != 1:
        raise SystemExit(f"expected one marked dump in {out_dir}, found {[p.name for p in dumps]}")
    totals: dict[str, int] = defaultdict(int)
    for obj, ir in self_cost_by_object(dumps[0]).items():
        totals[group(obj)] += ir
    return totals


def child(host: str, port: int, key: str, first: int, count: int) -> None:
    """The Python exchange, its timed loop marked for callgrind."""
    import drellum
    from localnet import Options

    from common import connect_pair
    from messages import TEXT, Counter

    class Bs:
        pass

    bs = Bs()
    bs.host, bs.port, bs.public_key = host, port, key
    marks = ctypes.CDLL(str(BUILD / "callgrind_marks.so"))
    a, b = Counter(Options.on_port(first)), Counter(Options.on_port(first + 1))
    friend_b = connect_pair(a, b, bs)
    send, iterate_a, iterate_b = a.friend_send_message, a.iterate, b.iterate
    normal = drellum.Tox.MESSAGE_TYPE_NORMAL
    sent = 0
    marks.marks_zero()
    while b.received < count:
        while sent < count and sent - a.receipts < WINDOW:
            send(friend_b, normal, TEXT)
            sent += 1
        iterate_a()
        iterate_b()
    marks.marks_dump(b"messages")
    a.kill()
    b.kill()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=COUNT)
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        host, port, key, first, count = args.child
        child(host, int(port), key, int(first), int(count))
        return
    import localnet
    from localnet import Bootstrapd, PortPool

    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    marks = build_library("callgrind_marks")
    exe = build("messages_callgrind", "messages.c", "-DCALLGRIND_MARKS")
    ports = PortPool(45000)
    with Bootstrapd(ports.take(), ports.take()) as bs:
        with tempfile.TemporaryDirectory() as py_dir, tempfile.TemporaryDirectory() as c_dir:
            first = ports.take()
            ports.take()
            py = counted([sys.executable, __file__, "--child", bs.host, str(bs.port), bs.public_key, str(first),
                          str(args.count)], Path(py_dir))
            first = ports.take()
            ports.take()
            c = counted([str(exe), bs.host, str(bs.port), bs.public_key, str(args.count), str(WINDOW), str(first)],
                        Path(c_dir))
    per = {k: v / args.count for k, v in py.items()}
    c_per = {k: v / args.count for k, v in c.items()}
    for label, values in (("Python", per), ("C", c_per)):
        parts = ", ".join(f"{k} {v / 1e3:,.1f} k" for k, v in sorted(values.items(), key=lambda kv: -kv[1]))
        print(f"{label}: {sum(values.values()) / 1e3:,.1f} k instructions per message ({parts})")
    ours = per.get("module", 0) + per.get("libpython", 0)
    record("dispatch", [
        row("instructions per message in the module and libpython (callgrind), 4096 in flight", "k", [ours / 1e3],
            None, "", "≤ 8 k", 8.0, True,
            f"{args.count:,} messages, counted from the first sent to the last received; all user-space "
            f"instructions per message {sum(per.values()) / 1e3:,.1f} k ("
            + ", ".join(f"{k} {v / 1e3:,.1f} k" for k, v in sorted(per.items(), key=lambda kv: -kv[1]))
            + f"); the same exchange in C {sum(c_per.values()) / 1e3:,.1f} k"),
        row("all user-space instructions per message (callgrind), 4096 in flight", "k", [sum(per.values()) / 1e3],
            [sum(c_per.values()) / 1e3], "the same in C", "—", None, True),
    ])


if __name__ == "__main__":
    main()
