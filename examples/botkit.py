"""What every bot does around drellum: options, a profile file, joining the network, the loop.

The examples import this module from their own directory; copy what you need.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Protocol

import drellum

# toxcore's save data starts with four zero bytes and this cookie (little-endian).
SAVE_MAGIC = b"\x00\x00\x00\x00\x1f\x1b\xed\x15"


@dataclass
class Options:
    """The nine attributes that drellum.Tox(options) reads."""
    savedata_data: bytes = b""
    proxy_host: str = ""
    proxy_port: int = 0
    proxy_type: int = drellum.Tox.PROXY_TYPE_NONE
    ipv6_enabled: bool = False
    udp_enabled: bool = True
    start_port: int = 0  # 0 and 0: toxcore's default range 33445-33545
    end_port: int = 0
    tcp_port: int = 0  # 0: no TCP server of our own


@dataclass(frozen=True)
class Node:
    host: str
    port: int
    public_key: str


def node_arg(values: list[str]) -> Node:
    host, port, key = values
    if len(key) != 64:
        raise argparse.ArgumentTypeError(f"a public key is 64 hexadecimal digits, not {key!r}")
    return Node(host, int(port), key)


def parser(doc: str | None) -> argparse.ArgumentParser:
    """A parser with the options that every bot takes; ``doc`` is the bot's help text."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", nargs=3, action="append", default=[], metavar=("HOST", "PORT", "KEY"),
                        help="a bootstrap node to join the network through (repeatable)")
    parser.add_argument("--relay", nargs=3, action="append", default=[], metavar=("HOST", "PORT", "KEY"),
                        help="a TCP relay, for networks that block UDP (repeatable)")
    parser.add_argument("--profile", type=Path, help="save file: restored on start, written on changes and at exit")
    parser.add_argument("--port", type=int, default=0, help="UDP port (default: the first free one of 33445-33545)")
    parser.add_argument("--name", help="nickname to show to friends")
    parser.add_argument("--seconds", type=float, help="stop after this many seconds (default: run until interrupted)")
    return parser


def options_from(args: argparse.Namespace) -> Options:
    return Options(savedata_data=load_profile(args.profile), start_port=args.port, end_port=args.port)


def load_profile(path: Path | None) -> bytes:
    """The saved profile, or b"" for a new identity. A file that is not a save file stops the
    program here with a clear message, before Tox() refuses it; never start afresh silently,
    or the next save would write over the old identity."""
    if path is None or not path.exists():
        return b""
    data = path.read_bytes()
    if not data.startswith(SAVE_MAGIC):
        sys.exit(f"{path}: not a toxcore save file; move it away to start with a new identity")
    return data


def save_profile(tox: drellum.Tox, path: Path | None) -> None:
    """Write the profile atomically: a crash mid-write leaves the previous file intact."""
    if path is None:
        return
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
    with os.fdopen(fd, "wb") as f:
        f.write(tox.get_savedata())
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def join(tox: drellum.Tox, args: argparse.Namespace) -> None:
    """Enter the network through the nodes given on the command line. A public network needs a
    few well-known nodes from a published list; toxcore keeps those it learns in the profile."""
    for values in args.node:
        node = node_arg(values)
        tox.bootstrap(node.host, node.port, node.public_key)
    for values in args.relay:
        node = node_arg(values)
        tox.add_tcp_relay(node.host, node.port, node.public_key)


class Iterated(Protocol):
    def iterate(self) -> None: ...
    def iteration_interval(self) -> int: ...


def run(nodes: Iterable[Iterated], seconds: float | None, every: Callable[[], None] | None = None) -> None:
    """Iterate the nodes (a Tox, and its ToxAV if any) until ``seconds`` have passed or SIGINT or
    SIGTERM arrives, sleeping what the nodes ask for in between."""
    nodes = list(nodes)
    stop: list[int] = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda number, frame: stop.append(number))
    deadline = None if seconds is None else time.monotonic() + seconds
    while not stop and (deadline is None or time.monotonic() < deadline):
        for node in nodes:
            node.iterate()
        if every is not None:
            every()
        time.sleep(min(node.iteration_interval() for node in nodes) / 1000)


def serve(bot: drellum.Tox, args: argparse.Namespace, *, also: Iterable[Iterated] = (),
          every: Callable[[], None] | None = None, lines: Iterable[str] = ()) -> None:
    """A bot's life: its name, the network, its address (and ``lines``) on stdout, the loop
    (iterating ``also`` too), then its profile saved and its instance ended (with any ToxAV
    made on it)."""
    if args.name:
        bot.self_set_name(args.name)
    join(bot, args)
    say(f"address {bot.self_get_address()}")
    for line in lines:
        say(line)
    try:
        run([bot, *also], args.seconds, every=every)
    finally:
        save_profile(bot, args.profile)
        bot.kill()


def say(*parts: object) -> None:
    """Prints one line. A peer's bytes that are not UTF-8 arrive as lone surrogates (see the
    README): they are shown as escapes rather than failing the print."""
    line = " ".join(map(str, parts))
    print(line.encode("utf-8", "backslashreplace").decode("utf-8"), flush=True)
