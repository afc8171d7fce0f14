"""What every bot does around drellum: options, a profile file (encrypted when a passphrase is
given), joining the network and staying on it, messages that outlast a friend's absence, finding its conferences again after a restart, joining both kinds of
conference invitation, long messages, avatars, toxcore's log, the loop.

The examples import this module from their own directory; copy what you need.
"""
from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import sys
import tempfile
import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Protocol, Sequence

import drellum

# toxcore's save data starts with four zero bytes and this cookie (little-endian).
SAVE_MAGIC = b"\x00\x00\x00\x00\x1f\x1b\xed\x15"
# Where a passphrase may come from besides --passphrase-file: never the command line itself,
# which every user of the machine can read.
PASSPHRASE_ENV = "BOT_PASSPHRASE"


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


# toxcore's log levels as logging's; TRACE lies below DEBUG.
TRACE = 5
logging.addLevelName(TRACE, "TRACE")
LOG_LEVELS = {drellum.Tox.LOG_LEVEL_TRACE: TRACE, drellum.Tox.LOG_LEVEL_DEBUG: logging.DEBUG,
              drellum.Tox.LOG_LEVEL_INFO: logging.INFO, drellum.Tox.LOG_LEVEL_WARNING: logging.WARNING,
              drellum.Tox.LOG_LEVEL_ERROR: logging.ERROR}
toxcore_log = logging.getLogger("toxcore")


def on_log(tox: drellum.Tox, level: int, file: str, line: int, func: str, message: str, /) -> None:
    """toxcore's log lines to the "toxcore" logger; a bot takes it as its handler with
    ``on_log = botkit.on_log``."""
    toxcore_log.log(LOG_LEVELS.get(level, logging.ERROR), "%s:%d %s: %s", file, line, func, message)


def start_logging(args: argparse.Namespace) -> None:
    """Log records (toxcore's among them) to stderr from --log-level up."""
    logging.basicConfig(level=logging.getLevelName(args.log_level), format="%(levelname)s %(name)s: %(message)s")


def parser(doc: str | None) -> argparse.ArgumentParser:
    """A parser with the options that every bot takes; ``doc`` is the bot's help text."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--node", nargs=3, action="append", default=[], metavar=("HOST", "PORT", "KEY"),
                        help="a bootstrap node to join the network through (repeatable)")
    parser.add_argument("--relay", nargs=3, action="append", default=[], metavar=("HOST", "PORT", "KEY"),
                        help="a TCP relay, for networks that block UDP (repeatable)")
    parser.add_argument("--profile", type=Path, help="save file: restored on start, written on changes and at exit")
    parser.add_argument("--passphrase-file", type=Path, metavar="PATH",
                        help=f"keep the profile encrypted with the passphrase in this file (or in ${PASSPHRASE_ENV})")
    parser.add_argument("--port", type=int, default=0, help="UDP port (default: the first free one of 33445-33545)")
    parser.add_argument("--name", help="nickname to show to friends")
    parser.add_argument("--rejoin", type=float, default=REJOIN_SECONDS, metavar="SECONDS",
                        help="while offline, bootstrap again through the --node and --relay nodes this often "
                             f"(default: {REJOIN_SECONDS:g})")
    parser.add_argument("--seconds", type=float, help="stop after this many seconds (default: run until interrupted)")
    parser.add_argument("--log-level", choices=["TRACE", "DEBUG", "INFO", "WARNING", "ERROR"], default="WARNING",
                        help="show log records from this level up, toxcore's included (default: WARNING)")
    return parser


class Profile:
    """The save file. With a passphrase it is kept encrypted; the key is derived once, on loading
    (derivation is deliberately slow), and each save only encrypts."""

    def __init__(self, path: Path | None, passphrase: bytes | None = None) -> None:
        self.path = path
        self._passphrase = passphrase  # dropped once the key is derived
        self._key: drellum.PassKey | None = None

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> Profile:
        if args.passphrase_file is not None:
            passphrase: bytes | None = args.passphrase_file.read_bytes().rstrip(b"\r\n")
        else:
            passphrase = os.environb.get(PASSPHRASE_ENV.encode())
        return cls(args.profile, passphrase)

    def load(self) -> bytes:
        """The saved profile, decrypted, or b"" for a new identity. A file that is not a profile,
        or cannot be opened, stops the program here with a clear message: never start afresh
        silently, or the next save would write over the old identity."""
        data = self.path.read_bytes() if self.path is not None and self.path.exists() else b""
        passphrase, self._passphrase = self._passphrase, None
        if drellum.is_data_encrypted(data):
            if passphrase is None:
                sys.exit(f"{self.path}: the profile is encrypted; give its passphrase in ${PASSPHRASE_ENV} "
                         "or with --passphrase-file")
            self._key = drellum.PassKey(passphrase, drellum.get_salt(data))
            try:
                data = self._key.decrypt(data)
            except drellum.OperationFailedError as e:
                sys.exit(f"{self.path}: {e}")
        elif passphrase is not None:
            self._key = drellum.PassKey(passphrase)  # a plain or new profile is encrypted from its next save
        if data and not data.startswith(SAVE_MAGIC):
            sys.exit(f"{self.path}: not a toxcore save file; move it away to start with a new identity")
        return data

    def save(self, tox: drellum.Tox) -> None:
        """Write the profile atomically: a crash mid-write leaves the previous file intact."""
        if self.path is None:
            return
        data = tox.get_savedata()
        if self._key is not None:
            data = self._key.encrypt(data)
        fd, tmp = tempfile.mkstemp(dir=self.path.parent, prefix=self.path.name, suffix=".tmp")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def options(self, args: argparse.Namespace) -> Options:
        return Options(savedata_data=self.load(), start_port=args.port, end_port=args.port)


def conferences(tox: drellum.Tox, av: drellum.ToxAV | None = None) -> dict[str, int]:
    """The conferences of a restored profile by id. Their numbers may differ from those of the
    last run: keep your own records by id. With a ToxAV, A/V is switched on again in the AV
    conferences, which toxav restores with it off."""
    found = {tox.conference_get_id(number): number for number in tox.conference_get_chatlist()}
    if av is not None:
        for number in found.values():
            if tox.conference_get_type(number) == drellum.Tox.CONFERENCE_TYPE_AV and not av.groupchat_av_enabled(number):
                av.groupchat_enable_av(number)
    return found


def join_conference(tox: drellum.Tox, friend_number: int, type: int, cookie: bytes,
                    av: drellum.ToxAV | None = None) -> int:
    """Joins a conference invitation of either kind and returns the conference's number: a text
    conference through toxcore, an AV conference (what some clients make as a "new group")
    through toxav, which needs the Tox's ToxAV (ValueError without one)."""
    if type == drellum.Tox.CONFERENCE_TYPE_TEXT:
        return tox.conference_join(friend_number, cookie)
    if av is None:
        raise ValueError("an AV conference is joined through a ToxAV (ToxAV.join_av_groupchat)")
    before = set(tox.conference_get_chatlist())
    av.join_av_groupchat(friend_number, cookie)
    (number,) = set(tox.conference_get_chatlist()) - before
    return number


# The longest text toxcore sends in one message, in bytes of UTF-8.
MAX_MESSAGE_LENGTH: int = getattr(drellum.Tox, "MAX_MESSAGE_LENGTH", 1372)


def split_message(text: str, limit: int = MAX_MESSAGE_LENGTH) -> list[str]:
    """``text`` in pieces of at most ``limit`` bytes of UTF-8 each, as clients split long text:
    between characters, after the piece's last space or line break when that keeps at least
    half of it. The pieces join back to ``text``; lone surrogates count as the byte each stands
    for (see the README)."""
    pieces: list[str] = []
    start = size = 0
    gap = -1  # index of the last space or line break in the current piece
    for i, char in enumerate(text):
        width = len(char.encode("utf-8", "surrogateescape"))
        if size + width > limit and i > start:
            kept = len(text[start:gap + 1].encode("utf-8", "surrogateescape")) if gap >= start else 0
            cut = gap + 1 if kept >= limit // 2 else i
            pieces.append(text[start:cut])
            start = cut
            size = len(text[start:i].encode("utf-8", "surrogateescape"))
        size += width
        if char in " \n":
            gap = i
    if start < len(text):
        pieces.append(text[start:])
    return pieces


def send_long(tox: drellum.Tox, friend_number: int, type: int, text: str) -> list[int]:
    """Sends ``text`` as as many messages as it takes; their message ids."""
    return [tox.friend_send_message(friend_number, type, piece) for piece in split_message(text)]


class Avatars:
    """The bot's own avatar, offered to every friend each time they come online, and friends'
    avatars kept in a directory (a file per public key). An avatar's file id is toxcore's hash of
    its data: an offer whose id matches the file kept is cancelled instead of downloaded again.
    The bot's handlers hand the file events here first; each returns whether it was an avatar's."""

    def __init__(self, tox: drellum.Tox, avatar: bytes = b"", store: Path | None = None) -> None:
        self.tox, self.avatar, self.store = tox, avatar, store
        self.sending: set[tuple[int, int]] = set()
        self.receiving: dict[tuple[int, int], bytearray] = {}
        if store is not None:
            store.mkdir(parents=True, exist_ok=True)

    def kept(self, friend_number: int) -> Path | None:
        return None if self.store is None else self.store / self.tox.friend_get_public_key(friend_number)

    def on_connection(self, friend_number: int, online: bool) -> None:
        # toxcore ends a friend's transfers with the connection, and hands their numbers out again.
        self.sending = {t for t in self.sending if t[0] != friend_number}
        self.receiving = {t: d for t, d in self.receiving.items() if t[0] != friend_number}
        if online and self.avatar:
            file = self.tox.file_send(friend_number, drellum.Tox.FILE_KIND_AVATAR, len(self.avatar),
                                      drellum.hash(self.avatar), "")
            self.sending.add((friend_number, file))

    def on_file_chunk_request(self, friend_number: int, file_number: int, position: int, length: int) -> bool:
        if (friend_number, file_number) not in self.sending:
            return False
        if length == 0:
            self.sending.discard((friend_number, file_number))
        else:
            self.tox.file_send_chunk(friend_number, file_number, position, self.avatar[position:position + length])
        return True

    def on_file_recv(self, friend_number: int, file_number: int, kind: int, size: int) -> bool:
        if kind != drellum.Tox.FILE_KIND_AVATAR:
            return False
        path = self.kept(friend_number)
        if path is not None and size == 0:  # the friend has no avatar (any more)
            path.unlink(missing_ok=True)
        file_id = self.tox.file_get_file_id(friend_number, file_number)
        if path is None or size == 0 or (path.exists() and drellum.hash(path.read_bytes()).hex().upper() == file_id):
            self.tox.file_control(friend_number, file_number, drellum.Tox.FILE_CONTROL_CANCEL)
            if path is not None and size:
                say(f"avatar of friend {friend_number} unchanged")
            return True
        self.tox.file_control(friend_number, file_number, drellum.Tox.FILE_CONTROL_RESUME)
        self.receiving[(friend_number, file_number)] = bytearray()
        return True

    def on_file_recv_chunk(self, friend_number: int, file_number: int, position: int, data: bytes | None) -> bool:
        received = self.receiving.get((friend_number, file_number))
        if received is None:
            return False
        if data is not None:
            received[position:position + len(data)] = data
            return True
        del self.receiving[(friend_number, file_number)]
        path = self.kept(friend_number)
        assert path is not None
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
        with os.fdopen(fd, "wb") as f:
            f.write(received)
        os.replace(tmp, path)
        say(f"avatar of friend {friend_number} saved ({len(received)} bytes)")
        return True

    def on_file_recv_control(self, friend_number: int, file_number: int, control: int) -> bool:
        transfer = (friend_number, file_number)
        if transfer not in self.sending and transfer not in self.receiving:
            return False
        if control == drellum.Tox.FILE_CONTROL_CANCEL:
            self.sending.discard(transfer)
            self.receiving.pop(transfer, None)
        return True


def nodes_of(args: argparse.Namespace) -> tuple[list[Node], list[Node]]:
    """The bootstrap nodes and TCP relays given on the command line."""
    return [node_arg(values) for values in args.node], [node_arg(values) for values in args.relay]


def bootstrap(tox: drellum.Tox, nodes: Iterable[Node], relays: Iterable[Node] = ()) -> None:
    for node in nodes:
        tox.bootstrap(node.host, node.port, node.public_key)
    for node in relays:
        tox.add_tcp_relay(node.host, node.port, node.public_key)


def join(tox: drellum.Tox, args: argparse.Namespace) -> None:
    """Enter the network through the nodes given on the command line. A public network needs a
    few well-known nodes from a published list; toxcore keeps those it learns in the profile."""
    bootstrap(tox, *nodes_of(args))


# How often a node that is offline bootstraps again.
REJOIN_SECONDS = 10.0


class Rejoin:
    """Bootstraps ``tox`` again through ``nodes`` and ``relays`` whenever it has been offline (its
    own connection status NONE) for ``every`` seconds since it last bootstrapped or was last
    online; call it on every turn of the loop. toxcore asks its bootstrap nodes only once: a node
    whose first answer was empty (its bootstrap node knew no one yet, or answered others first)
    or lost stays alone for good without this."""

    def __init__(self, tox: drellum.Tox, nodes: Sequence[Node], relays: Sequence[Node] = (),
                 every: float = REJOIN_SECONDS, clock: Callable[[], float] = time.monotonic) -> None:
        self.tox, self.nodes, self.relays, self.every, self.clock = tox, nodes, relays, every, clock
        self.due = clock() + every  # made right after the first bootstrap
        self.count = 0  # bootstraps made again

    def __call__(self) -> None:
        now = self.clock()
        if self.tox.self_get_connection_status() != drellum.Tox.CONNECTION_NONE:
            self.due = now + self.every
        elif now >= self.due and (self.nodes or self.relays):
            bootstrap(self.tox, self.nodes, self.relays)
            self.count += 1
            self.due = now + self.every


# Messages kept for one friend at most, and of those handed to toxcore without a read receipt.
# toxcore's keep-alive waits behind what a friend connection carries, and a connection that
# hears none for 32 s is dropped: keep what is in flight small.
OUTBOX_LIMIT = 1000
OUTBOX_WINDOW = 100


class OutboxFull(Exception):
    """The friend's outbox cannot take the whole text: nothing of it was queued."""


@dataclass(eq=False)  # each message is itself, whatever its text
class Outgoing:
    type: int
    text: str


class Outbox:
    """Messages that reach a friend at least once, in order, across the friend's absences.

    toxcore loses the messages a friend connection carries when it drops, without an error or a
    read receipt, and refuses messages to a friend who is offline. Here each friend has a queue
    of the messages not yet receipted: ``send`` queues (long text in pieces) and hands toxcore
    what it can; a read receipt removes its message; when the friend connection drops, every
    message without a receipt is sent again, from the oldest, once the friend is back. A message
    that arrived but whose receipt was lost with the connection arrives twice. Feed it the bot's
    ``on_friend_connection_status`` and ``on_friend_read_receipt`` events, and call it on every
    turn of the loop (it retries sends that toxcore refused)."""

    def __init__(self, tox: drellum.Tox, limit: int = OUTBOX_LIMIT, window: int = OUTBOX_WINDOW) -> None:
        self.tox, self.limit, self.window = tox, limit, window
        self.queues: dict[int, deque[Outgoing]] = {}
        self.sent: dict[int, dict[int, Outgoing]] = {}  # per friend, by message id: in flight
        self.online = {friend for friend in tox.self_get_friend_list() if tox.friend_get_connection_status(friend)}

    def send(self, friend_number: int, type: int, text: str) -> None:
        """Queues ``text`` for the friend, in pieces of at most MAX_MESSAGE_LENGTH bytes, and
        sends what it can now. OutboxFull when the queue would hold more than ``limit``
        messages; ValueError for empty text or a friend that does not exist."""
        pieces = split_message(text)
        if not pieces:
            raise ValueError("an empty message cannot be sent")
        if not self.tox.friend_exists(friend_number):
            raise ValueError(f"no friend {friend_number}")
        queue = self.queues.setdefault(friend_number, deque())
        if len(queue) + len(pieces) > self.limit:
            raise OutboxFull(f"friend {friend_number}'s outbox holds {len(queue)} of {self.limit} messages; "
                             f"{len(pieces)} more do not fit")
        queue.extend(Outgoing(type, piece) for piece in pieces)
        self.flush(friend_number)

    def pending(self, friend_number: int) -> int:
        """The friend's messages without a read receipt yet (sent or not)."""
        return len(self.queues.get(friend_number, ()))

    def forget(self, friend_number: int) -> None:
        """Drops the friend's messages: call it when deleting the friend, whose number toxcore
        hands out again."""
        self.queues.pop(friend_number, None)
        self.sent.pop(friend_number, None)
        self.online.discard(friend_number)

    def save(self, path: Path) -> None:
        """Writes the messages without a receipt to ``path`` (JSON, by friends' public keys: their
        numbers may differ after a restart), atomically."""
        kept = {self.tox.friend_get_public_key(friend): [[m.type, m.text] for m in queue]
                for friend, queue in self.queues.items()}
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
        with os.fdopen(fd, "w", encoding="ascii") as f:
            json.dump(kept, f)  # a peer's lone surrogates become \udcXX escapes and come back as they were
        os.replace(tmp, path)

    def load(self, path: Path) -> None:
        """Queues what ``save`` wrote to ``path`` (if it exists) for the friends still there, up
        to ``limit`` each. Call it before any ``send``, so that the order holds."""
        if not path.exists():
            return
        for key, messages in json.loads(path.read_text(encoding="ascii")).items():
            try:
                friend = self.tox.friend_by_public_key(key)
            except drellum.OperationFailedError:
                continue  # deleted meanwhile
            queue = self.queues.setdefault(friend, deque())
            queue.extend(Outgoing(type, text) for type, text in messages[:max(0, self.limit - len(queue))])
            self.flush(friend)

    def on_connection(self, friend_number: int, status: int) -> None:
        if not status:
            # toxcore has dropped what it carried, and will never receipt it.
            self.online.discard(friend_number)
            self.sent.pop(friend_number, None)
            return
        self.online.add(friend_number)
        self.flush(friend_number)

    def on_read_receipt(self, friend_number: int, message_id: int) -> bool:
        """Whether the receipt was for one of the outbox's messages."""
        outgoing = self.sent.get(friend_number, {}).pop(message_id, None)
        if outgoing is None:
            return False
        queue = self.queues[friend_number]
        if queue[0] is outgoing:
            queue.popleft()
        else:
            queue.remove(outgoing)
        if not queue:
            del self.queues[friend_number]
        self.flush(friend_number)
        return True

    def flush(self, friend_number: int) -> None:
        """Hands toxcore the friend's next messages in order, while the friend is online and
        fewer than ``window`` are without a receipt."""
        queue = self.queues.get(friend_number)
        if friend_number not in self.online or not queue:
            return
        sent = self.sent.setdefault(friend_number, {})
        # What toxcore carries is always the head of the queue: sends go in order, and a drop
        # returns all of it.
        while len(sent) < min(self.window, len(queue)):
            outgoing = queue[len(sent)]
            try:
                message_id = self.tox.friend_send_message(friend_number, outgoing.type, outgoing.text)
            except drellum.OperationFailedError:
                return  # toxcore's queue is full, or the friend just left: tried again later
            sent[message_id] = outgoing

    def __call__(self) -> None:
        for friend_number in list(self.queues):
            if len(self.sent.get(friend_number, ())) < len(self.queues[friend_number]):
                self.flush(friend_number)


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


def serve(bot: drellum.Tox, args: argparse.Namespace, profile: Profile, *, also: Iterable[Iterated] = (),
          every: Callable[[], None] | None = None, lines: Iterable[str] = ()) -> None:
    """A bot's life: its name, the network, its address (and ``lines``) on stdout, the loop
    (iterating ``also`` too, bootstrapping again while offline), then its profile saved and its
    instance ended (with any ToxAV made on it)."""
    if args.name:
        bot.self_set_name(args.name)
    nodes, relays = nodes_of(args)
    bootstrap(bot, nodes, relays)
    rejoin = Rejoin(bot, nodes, relays, every=args.rejoin)
    say(f"address {bot.self_get_address()}")
    for line in lines:
        say(line)

    def each_turn() -> None:
        rejoin()
        if every is not None:
            every()

    try:
        run([bot, *also], args.seconds, every=each_turn)
    finally:
        profile.save(bot)
        bot.kill()


def say(*parts: object) -> None:
    """Prints one line. A peer's bytes that are not UTF-8 arrive as lone surrogates (see the
    README): they are shown as escapes rather than failing the print."""
    line = " ".join(map(str, parts))
    print(line.encode("utf-8", "backslashreplace").decode("utf-8"), flush=True)


class Bot(drellum.Tox):
    """A Tox on a bot's profile that takes every friend request, saving the profile with the new
    friend, and says when friends come and go."""

    def __init__(self, profile: Profile, args: argparse.Namespace) -> None:
        super().__init__(profile.options(args))
        self.profile = profile

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        say(f"friend {self.friend_add_norequest(public_key)} added")
        self.profile.save(self)

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        say(f"friend {friend_number} {'online' if status else 'offline'}")
