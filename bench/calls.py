"""Cost of a call into the module: a guarded no-argument method (self_get_nospam) beside a builtin
no-argument method, and self_get_address (38 bytes as upper-case hex text) beside the same done
with ctypes on libtoxcore. The candidates take turns in each round."""
from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import timeit

from common import record, row

import drellum
import localnet
from localnet import Options, PortPool


def ctypes_address():
    lib = ctypes.CDLL(ctypes.util.find_library("toxcore"))
    lib.tox_new.restype = ctypes.c_void_p
    lib.tox_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.tox_kill.argtypes = [ctypes.c_void_p]
    lib.tox_self_get_address.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.tox_self_get_address.restype = None
    tox = lib.tox_new(None, None)
    if not tox:
        raise SystemExit("tox_new through ctypes failed")
    buffer = ctypes.create_string_buffer(38)
    get = lib.tox_self_get_address

    def address() -> str:
        get(tox, buffer)
        return buffer.raw.hex().upper()

    return address, lambda: lib.tox_kill(tox)


def per_call_ns(fn, number: int) -> float:
    return timeit.timeit(fn, number=number) / number * 1e9


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--number", type=int, default=200_000, help="calls per round")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    if not localnet.only_loopback():
        raise SystemExit("run through ./run bench: nodes need the private network namespace")
    tox = drellum.Tox(Options.on_port(PortPool().take()))
    address, kill = ctypes_address()
    try:
        if address() == tox.self_get_address():
            raise SystemExit("two instances with one address")
        candidates = {
            "self_get_nospam()": tox.self_get_nospam,
            'b"abc".isalnum()': b"abc".isalnum,
            "self_get_address()": tox.self_get_address,
            "ctypes tox_self_get_address + .hex().upper()": address,
        }
        times: dict[str, list[float]] = {name: [] for name in candidates}
        for _ in range(args.rounds):
            for name, fn in candidates.items():
                times[name].append(per_call_ns(fn, args.number))
    finally:
        tox.kill()
        kill()
    for name, values in times.items():
        print(f"{name:<46} {sorted(values)[len(values) // 2]:8.1f} ns (min {min(values):.1f})")
    record("calls", [
        row("guarded no-argument call, self_get_nospam()", "ns", times["self_get_nospam()"],
            times['b"abc".isalnum()'], 'b"abc".isalnum()', "≤ 1.5 ×", 1.5, True),
        row("self_get_address() (38 bytes, hex, str)", "ns", times["self_get_address()"],
            times["ctypes tox_self_get_address + .hex().upper()"], "ctypes + .raw.hex().upper()", "≤ 0.2 ×",
            0.2, True),
    ])


if __name__ == "__main__":
    main()
