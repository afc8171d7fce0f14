"""Two friends over a faulty link: each in its own network namespace, every packet delayed by
50 ms each way and one in ten dropped at random on arrival (localnet.faults). Messages and a
large file must arrive whole, a transfer that a cut of the link breaks must go on where it
stopped once the friends have found each other again, and botkit's outbox must deliver what was
sent while the link was cut. The figures measured are printed at the
end of the module and written to build/faults/figures.txt."""
import hashlib
import random
import secrets
import sys
import time
from collections import Counter
from pathlib import Path

import pytest

import drellum
import localnet
from drellum import Tox
from localnet import Bootstrapd, Options, befriend
from localnet.faults import FaultyLink, can_run, join

if can_run() is not None:
    pytest.skip(can_run(), allow_module_level=True)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import botkit  # noqa: E402

MESSAGES = 2000
# Messages without a read receipt at a time. toxcore's keep-alive travels in the same ordered stream, and a friend
# connection that hears none for 32 s is dropped with all it carries: a sender that queued all 2 000 at once over
# this link (or a slower node, as under the sanitizers) lost the connection that way.
IN_FLIGHT = 100
# toxcore moves only some 10-20 kB/s over this link once its congestion control has settled,
# so this file takes about 25 minutes: its test runs only when asked for (-m slow).
BIG = random.Random(5).randbytes(20 << 20)
CUT_FILE = random.Random(6).randbytes(1 << 20)
CUT_AFTER = 256 << 10   # bytes received before the link is cut
CUT_SECONDS = 30
CUT_MESSAGES = 300  # sent from the moment of the cut on
FIGURES = Path(__file__).resolve().parent.parent / "build" / "faults" / "figures.txt"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tox_id(file_id):
    """The id toxcore reports for a file offered with ``file_id``: its first 32 bytes, in hex."""
    return file_id.encode()[:32].hex().upper()


def differing(got, want):
    """Bytes that differ between the two, counting a missing or extra tail byte as differing."""
    if got == want:
        return 0
    return sum(x != y for x, y in zip(got, want)) + abs(len(got) - len(want))


class Friends:
    """The two nodes and their friend numbers, iterated together."""

    def __init__(self, a, b, a_friend, b_friend):
        self.a, self.b = a, b
        self.a_friend, self.b_friend = a_friend, b_friend
        self.pumps = []  # called after each step: senders that go on while a test waits for something else

    def step(self):
        for node in (self.a, self.b):
            node.iterate()
            node.events.clear()  # the handlers below keep what matters; chunks are not kept twice
        for pump in self.pumps:
            pump()

    def wait(self, pred, timeout, what, interval=0.0):
        localnet.wait_until(pred, timeout, what, step=self.step, interval=interval)

    def connected(self):
        return self.a_friend in self.a.online and self.b_friend in self.b.online


class Messages:
    """a sends b the messages "seq 0" to "seq {count - 1}", as a client must over a link that can fail: at most
    IN_FLIGHT without a read receipt at a time, and, when the friend connection drops (toxcore then loses what it
    carries), each message without a receipt again once the friend is back. Sends while the friends step."""

    def __init__(self, friends, count):
        self.friends, self.count = friends, count
        self.start = time.monotonic()
        self.queue = list(range(count))  # seqs still to hand to toxcore
        self.pending = {}                # message id -> seq, until its read receipt
        self.seqs = []                   # as b received them
        self.resent, self.changes = set(), []
        self.refused = 0
        self.dropped = False
        a, b = friends.a, friends.b
        b.handlers["on_friend_message"] = lambda friend, kind, text: self.seqs.append(int(text.split()[1]))
        a.handlers["on_friend_read_receipt"] = lambda friend, message_id: self.pending.pop(message_id, None)
        for node in (a, b):
            node.handlers["on_friend_connection_status"] = self.changed_on(node)
        friends.pumps.append(self.pump)

    def changed_on(self, node):
        def changed(friend, status):
            self.changes.append((node.name, round(time.monotonic() - self.start, 1), status))
            self.dropped = self.dropped or (node is self.friends.a and not status)
        return changed

    def pump(self):
        a, friend = self.friends.a, self.friends.a_friend
        if friend not in a.online:
            return
        if self.dropped:
            self.resent.update(self.pending.values())
            self.queue[:0] = sorted(self.pending.values())
            self.pending.clear()
            self.dropped = False
        while self.queue and len(self.pending) < IN_FLIGHT:
            try:
                self.pending[a.friend_send_message(friend, Tox.MESSAGE_TYPE_NORMAL, f"seq {self.queue[0]}")] = \
                    self.queue[0]
            except drellum.OperationFailedError:
                self.refused += 1  # toxcore queued nothing (its send queue is full, or the friend is away)
                return
            self.queue.pop(0)

    def done(self):
        return not self.queue and not self.pending

    def wait(self, timeout):
        try:
            self.friends.wait(self.done, timeout, f"{self.count} messages and their read receipts")
        except localnet.WaitTimeout as error:
            raise AssertionError(f"{error}: {len(set(self.seqs))} arrived, {len(self.queue)} not yet taken by "
                                 f"toxcore, {len(self.pending)} without a read receipt; connection changes "
                                 f"(node, s, status): {self.changes}") from None
        # Late copies would come within a few round trips.
        end = time.monotonic() + 2
        self.friends.wait(lambda: time.monotonic() > end, 10, "the link to settle", interval=0.002)

    def close(self):
        self.friends.pumps.remove(self.pump)
        self.friends.b.handlers.pop("on_friend_message")
        self.friends.a.handlers.pop("on_friend_read_receipt")
        for node in (self.friends.a, self.friends.b):
            node.handlers.pop("on_friend_connection_status")

    def check(self):
        """Every message arrived; only one sent again may have arrived twice. Returns a figure."""
        missing = set(range(self.count)) - set(self.seqs)
        twice = {seq for seq, n in Counter(self.seqs).items() if n > 1}
        out_of_order = sum(1 for x, y in zip(self.seqs, self.seqs[1:]) if y < x)
        assert not missing, f"{len(missing)} messages lost, the first {sorted(missing)[:10]}"
        assert twice <= self.resent, f"messages arrived twice that were sent once: {sorted(twice - self.resent)}"
        return (f"{self.refused} refused and sent again, {len(missing)} lost, {len(twice)} duplicated, "
                f"{out_of_order} out of order, {len(self.resent)} sent again after a drop")


class Sender:
    """Answers a's chunk requests for the files it offers."""

    def __init__(self, node, friend):
        self.node, self.friend = node, friend
        self.files = {}      # file number -> data
        self.first = {}      # file number -> position of the first chunk asked for
        self.done = set()    # file numbers whose end toxcore reported
        node.handlers["on_file_chunk_request"] = self.request

    def offer(self, data, file_id, name):
        number = self.node.file_send(self.friend, Tox.FILE_KIND_DATA, len(data), file_id, name)
        self.files[number] = data  # toxcore hands out the numbers of ended transfers again
        self.first.pop(number, None)
        self.done.discard(number)
        return number

    def request(self, friend, number, position, length):
        if length == 0:
            self.done.add(number)
            return
        self.first.setdefault(number, position)
        self.node.file_send_chunk(friend, number, position, self.files[number][position:position + length])

    def cancel_unfinished(self):
        for number in set(self.files) - self.done:
            try:
                self.node.file_control(self.friend, number, Tox.FILE_CONTROL_CANCEL)
            except drellum.OperationFailedError:
                pass  # already ended


class Receiver:
    """Keeps what b receives by file id (as toxcore reports it); an offer of an id it already holds part of is sought
    to the end of that part before it is resumed."""

    def __init__(self, node):
        self.node = node
        self.got = {}        # file id -> bytes received from position 0 on
        self.ids = {}        # file number -> file id, for the running transfers
        self.ended = set()   # file ids whose end arrived
        self.sought = {}     # file id -> position the last offer was sought to
        node.handlers["on_file_recv"] = self.offered
        node.handlers["on_file_recv_chunk"] = self.chunk

    def offered(self, friend, number, kind, size, name):
        file_id = self.node.file_get_file_id(friend, number)
        self.ids[number] = file_id
        have = len(self.got.setdefault(file_id, bytearray()))
        if have:
            self.node.file_seek(friend, number, have)
            self.sought[file_id] = have
        self.node.file_control(friend, number, Tox.FILE_CONTROL_RESUME)

    def chunk(self, friend, number, position, data):
        file_id = self.ids[number]
        got = self.got[file_id]
        if data is None:
            self.ended.add(file_id)
            return
        assert position == len(got), f"chunk at {position} after {len(got)} bytes"
        got += data

    def have(self, file_id):
        return len(self.got.get(file_id, b""))


@pytest.fixture
def transfer(friends):
    """A sender on a and a receiver on b; what is still being sent at the end is cancelled."""
    sender, receiver = Sender(friends.a, friends.a_friend), Receiver(friends.b)
    yield sender, receiver
    sender.cancel_unfinished()
    for node in (friends.a, friends.b):
        node.handlers.clear()


@pytest.fixture(scope="module")
def figures():
    lines = []
    yield lines
    FIGURES.parent.mkdir(parents=True, exist_ok=True)
    FIGURES.write_text("".join(f"{line}\n" for line in lines))
    print("\nfigures over the faulty link:\n" + "".join(f"  {line}\n" for line in lines), end="")


@pytest.fixture(scope="module")
def link(figures):
    with FaultyLink("faults") as link:  # checks that each namespace holds only lo and its TUN device
        yield link
        seen, dropped = link.loss_counts()
        figures.append(f"link: {dropped} of {seen} packets dropped ({100 * dropped / max(seen, 1):.1f} %), "
                       f"{link.delay_ms:.0f} ms each way")


@pytest.fixture(scope="module")
def friends(link, ports, figures):
    """a in namespace a (with the bootstrap node), b in namespace b, friends over the link."""
    with Bootstrapd(ports.take(), ports.take(), host=link.a_ip, netns=link.a) as bootstrapd:
        nodes = []
        try:
            for ns, name in ((link.a, "a"), (link.b, "b")):
                with link.inside(ns):  # the node's sockets are made, and stay, in that namespace
                    nodes.append(localnet.Node(Options.on_port(ports.take()), name))
            a, b = nodes
            start = time.monotonic()
            join(nodes, bootstrapd, timeout=60)
            a_friend, b_friend = befriend(a, b, timeout=120)
            figures.append(f"connect: on the DHT and friends in {time.monotonic() - start:.1f} s")
            yield Friends(a, b, a_friend, b_friend)
        finally:
            for node in nodes:
                node.kill()


def test_messages_arrive_once_each(friends, figures):
    messages = Messages(friends, MESSAGES)
    try:
        messages.wait(180)
        elapsed = time.monotonic() - messages.start
    finally:
        messages.close()
    figure = messages.check()
    figures.append(f"messages: {MESSAGES} sent in {elapsed:.1f} s ({MESSAGES / elapsed:.0f}/s), {figure}; "
                   f"connection changes (node, s, status) {messages.changes}")


@pytest.mark.slow
def test_large_file_arrives_whole(friends, transfer, figures):
    sender, receiver = transfer
    name = secrets.token_hex(16)
    file_id = tox_id(name)
    start = time.monotonic()
    number = sender.offer(BIG, name, "big.bin")
    progress = {"bytes": 0, "at": start}

    def arrived():
        # Fail on a stall rather than after a fixed time: the rate over this link varies a lot.
        have, now = receiver.have(file_id), time.monotonic()
        if have > progress["bytes"]:
            progress.update(bytes=have, at=now)
        elif now - progress["at"] > 120:
            raise AssertionError(f"no data for 120 s after {have} of {len(BIG)} bytes")
        return file_id in receiver.ended and number in sender.done

    friends.wait(arrived, 3600, f"{len(BIG)} bytes")
    elapsed = time.monotonic() - start
    got = bytes(receiver.got[file_id])
    figures.append(f"file: {len(BIG)} bytes in {elapsed:.1f} s ({len(BIG) / elapsed / 1000:.1f} kB/s), "
                   f"{differing(got, BIG)} bytes differing")
    assert sha(got) == sha(BIG)


def test_transfer_resumes_after_the_link_is_cut(friends, transfer, link, figures):
    a, b = friends.a, friends.b
    sender, receiver = transfer
    name = secrets.token_hex(16)
    file_id = tox_id(name)
    start = time.monotonic()
    sender.offer(CUT_FILE, name, "cut.bin")
    friends.wait(lambda: receiver.have(file_id) >= CUT_AFTER, 300, f"the first {CUT_AFTER} bytes")

    link.cut()
    cut = time.monotonic()
    messages = Messages(friends, CUT_MESSAGES)  # in flight when the friend connection drops: lost and sent again
    offline = {}

    def lost():
        for node, friend in ((a, friends.a_friend), (b, friends.b_friend)):
            if friend not in node.online:
                offline.setdefault(node.name, time.monotonic() - cut)
        return len(offline) == 2 and time.monotonic() - cut >= CUT_SECONDS

    # toxcore gives a friend up some 30 s after its last ping: keep the link cut until both
    # sides have, or the cut would break nothing.
    friends.wait(lost, CUT_SECONDS + 60, "both friends to go offline during the cut", interval=0.002)
    have = receiver.have(file_id)
    link.restore()
    restored = time.monotonic()
    assert have < len(CUT_FILE) and file_id not in receiver.ended
    assert bytes(receiver.got[file_id]) == CUT_FILE[:have]

    friends.wait(friends.connected, 120, "the friends to reconnect", interval=0.002)
    reconnected = time.monotonic()
    again = sender.offer(CUT_FILE, name, "cut.bin")
    friends.wait(lambda: file_id in receiver.ended and again in sender.done, 300, "the rest of the file")
    done = time.monotonic()
    try:
        messages.wait(120)
    finally:
        messages.close()
    got = bytes(receiver.got[file_id])
    figures.append(f"cut: {len(CUT_FILE)} bytes in {done - start:.1f} s in all; cut after the first {have} "
                   f"({have / (cut - start) / 1000:.1f} kB/s), link down {restored - cut:.1f} s (friend offline after "
                   + ", ".join(f"{k} {v:.1f} s" for k, v in sorted(offline.items()))
                   + f"), reconnected {reconnected - restored:.1f} s after the restore; "
                   f"the other {len(CUT_FILE) - have} bytes in {done - reconnected:.1f} s "
                   f"({(len(CUT_FILE) - have) / (done - reconnected) / 1000:.1f} kB/s), "
                   f"{differing(got, CUT_FILE)} bytes differing; {CUT_MESSAGES} messages sent from the cut on: "
                   f"{messages.check()}")
    assert receiver.sought[file_id] == sender.first[again] == have
    assert sha(got) == sha(CUT_FILE)
    assert messages.resent, "no message was in flight when the friend connection dropped"


def test_outbox_delivers_what_was_sent_across_a_cut(friends, link, figures):
    """botkit's outbox on a: messages sent from the moment of a cut on, first while a still counts
    b online (toxcore takes them, then loses them with the connection) and then while b is
    offline, all reach b once the link heals, the first copy of each in order."""
    a, b = friends.a, friends.b
    outbox = botkit.Outbox(a)
    got, lost = [], []

    def connection(friend, status):
        if not status:
            lost.append(len(outbox.sent.get(friend, ())))  # taken by toxcore, never receipted
        outbox.on_connection(friend, status)

    a.handlers["on_friend_connection_status"] = connection
    a.handlers["on_friend_read_receipt"] = outbox.on_read_receipt
    b.handlers["on_friend_message"] = lambda friend, kind, text: got.append(text)
    sent = []

    def send():
        if len(sent) < 5 * (time.monotonic() - cut):  # 5 a second
            sent.append(f"cut {len(sent)}")
            outbox.send(friends.a_friend, Tox.MESSAGE_TYPE_NORMAL, sent[-1])

    friends.pumps += [send, outbox]
    try:
        link.cut()
        cut = time.monotonic()
        offline = []

        def cut_long_enough():
            # toxcore gives a friend up some 30 s after its last ping; go on sending a while after that.
            if not offline and friends.a_friend not in a.online and friends.b_friend not in b.online:
                offline.append(time.monotonic())
            return offline and time.monotonic() > offline[0] + 3

        friends.wait(cut_long_enough, CUT_SECONDS + 90, "both friends to go offline during the cut", interval=0.002)
        friends.pumps.remove(send)
        link.restore()
        restored = time.monotonic()
        friends.wait(lambda: outbox.pending(friends.a_friend) == 0 and set(got) >= set(sent), 180,
                     f"the {len(sent)} messages sent during the cut and their receipts", interval=0.002)
        delivered = time.monotonic()
    finally:
        friends.pumps[:] = [p for p in friends.pumps if p not in (send, outbox)]
        for node in (a, b):
            node.handlers.clear()
    first = list(dict.fromkeys(got))
    figures.append(f"outbox: {len(sent)} messages sent over {restored - cut:.1f} s of cut link, {lost} taken by "
                   f"toxcore and lost with the connection, all delivered {delivered - restored:.1f} s after the "
                   f"restore, {len(got) - len(first)} twice")
    assert lost and lost[0] > 0, "toxcore took none of them before the connection dropped"
    assert first == sent
