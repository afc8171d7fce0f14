"""One case of the event x ending-method table, run as a child process by test_endings.py so
that a crash fails only its own case.

Two fresh nodes, each a Tox with a ToxAV, become friends through the bootstrap node given on
the command line and set up what the event needs (a call, a conference, an AV group chat, a
file transfer). The event arrives at ``b``, whose handler runs the method once; the case then
checks that the ending took effect (on both sides where the peer can see it). Exit status 0
when it did; a failed check prints its reason and exits 1.
"""
from __future__ import annotations

import gc
import math
import os
import socket
import struct
import sys
import time
import weakref

import children  # first: it finds localnet
from children import Failed, check
import localnet
from localnet import Options, wait_until

from drellum import OperationFailedError, Tox, ToxAV

SAMPLES = 960  # 20 ms at 48 kHz, mono
PCM = struct.pack(f"<{SAMPLES}h", *(int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(SAMPLES)))
WIDTH, HEIGHT = 32, 24
RGB = bytes(range(256)) * (WIDTH * HEIGHT * 3 // 256)
FILE = bytes(range(256)) * 4096  # 1 MiB: long enough to be cut off
FILE_ID = "0123456789abcdef" * 2
FINISHED = ToxAV.FRIEND_CALL_STATE_FINISHED
KILLED = "toxcore object killed."
NO_INSTANCE = "ToxAV object has no toxav instance"

# The handler of each event, on b, and the ToxAV or Tox it belongs to.
HANDLERS = {
    "audio_frame": ("av", "on_audio_receive_frame"),
    "video_frame": ("av", "on_video_receive_frame"),
    "call": ("av", "on_call"),
    "call_state": ("av", "on_call_state"),
    # b deletes its friend in a call at once, outside any iterate: the call ends, and its
    # on_call_state runs inside that friend_delete.
    "call_ended_by_friend_delete": ("av", "on_call_state"),
    "group_audio": ("av", "on_join_av_groupchat"),
    "friend_message": ("tox", "on_friend_message"),
    "conference_message": ("tox", "on_conference_message"),
    "peer_list_changed": ("tox", "on_conference_peer_list_changed"),
    "file_recv": ("tox", "on_file_recv"),
    "file_recv_chunk": ("tox", "on_file_recv_chunk"),
    "file_chunk_request": ("tox", "on_file_chunk_request"),
    "friend_request": ("tox", "on_friend_request"),
    "conference_invite": ("tox", "on_conference_invite"),
    # b's handler runs while the two become friends, before the friend numbers are known.
    "friend_connection_status": ("tox", "on_friend_connection_status"),
    "conference_title": ("tox", "on_conference_title"),
    "conference_peer_name": ("tox", "on_conference_peer_name"),
}
# Methods that add to toxcore: their case expects them to work, or to be refused as "refused".
GROWING = {"friend_add", "friend_add_norequest", "conference_new", "conference_join", "file_send", "call",
           "delete_readd"}
AFTER_ITERATE = "after iterate() returns"


def random_key() -> bytes:
    """A public key toxcore takes: it refuses keys whose last byte has its high bit set."""
    key = bytearray(os.urandom(32))
    key[31] &= 0x7F
    return bytes(key)


def address_of(public_key: bytes, nospam: int = 0x01020304) -> str:
    """A valid Tox address (key, nospam, checksum) for a public key."""
    raw = public_key + nospam.to_bytes(4, "big")
    checksum = bytearray(2)
    for i, byte in enumerate(raw):
        checksum[i % 2] ^= byte
    return (raw + bytes(checksum)).hex().upper()


def raises(call, message):
    try:
        call()
    except OperationFailedError as e:
        return str(e).startswith(message)
    return False


class Peer:
    def __init__(self, name, port, args):
        self.port = port
        self.tox = localnet.Node(Options.on_port(port), name)
        children.enter(self.tox, args)
        self.av = localnet.AVNode(self.tox)

    def step(self):
        """Iterates what is still alive; what the two iterates raised, in order."""
        raised = []
        # Each by its attribute: a handler that drops the ToxAV leaves no other reference.
        for name in ("tox", "av"):
            if getattr(self, name) is None:
                continue
            try:
                getattr(self, name).iterate()
            except OperationFailedError as e:
                if not str(e).startswith((KILLED, NO_INSTANCE)):
                    raise
            except BaseException as e:  # SystemExit too: it is what some cases check
                raised.append(e)
        return raised


class Case:
    def __init__(self, args):
        self.args = args
        self.event, self.method = args.event, args.method
        self.a = self.b = None
        self.idle = []  # peers of earlier attempts
        self.fired = None  # the handler's arguments, once it has run
        self.during = []  # checks made inside the handler, after the method returned
        self.raised = []  # what b's iterates raised from then on
        self.sending = False
        self.grown = None  # what a growing method returned
        self.refusal = None  # the message of its OperationFailedError

    # --- running ---

    def step(self):
        a, b = self.a, self.b
        for peer in self.idle:
            peer.step()
        if self.sending:
            self.send_media()
        a.step()
        fired_before = self.fired is not None
        raised = b.step()
        if fired_before or self.fired is not None:
            self.raised.extend(raised)
        elif raised:
            raise Failed(f"b raised {raised[0]!r} before the handler ran")

    def wait(self, pred, what, timeout=30):
        wait_until(pred, timeout, what, step=self.step, interval=0.002)

    def send_media(self):
        av, friend = self.a.av, self.a_friend
        if self.event == "audio_frame":
            av.audio_send_frame(friend, PCM, SAMPLES, 1, 48000)
        elif self.event == "video_frame":
            av.video_send_frame(friend, WIDTH, HEIGHT, RGB)
        elif self.event == "group_audio":
            av.group_send_audio(self.a_group, PCM, SAMPLES, 1, 48000)

    # --- set-up, per event ---

    def connect(self):
        def made(a, b):
            self.a, self.b = a, b
            if self.event in ("friend_request", "friend_connection_status"):
                self.arm()  # a's request, then the connection, while the two become friends

        self.a, self.b, self.a_friend, self.b_friend = children.fresh_friends(
            lambda name, port: Peer(name, port, self.args), self.args.ports, self.idle, tox=lambda peer: peer.tox,
            made=made)

    def call_b(self, answer=True):
        """a calls b with audio and video; b answers."""
        a, b = self.a.av, self.b.av
        check(a.call(self.a_friend, 48, 2000) is True, "a's call")
        self.wait(lambda: b.of("on_call"), "b to see a's call")
        if answer:
            check(b.answer(self.b_friend, 48, 2000) is True, "b's answer")
            self.wait(lambda: a.of("on_call_state"), "a to see b answer")

    def conference(self, host, guest, host_friend):
        number = host.tox.conference_new()
        host.tox.conference_invite(host_friend, number)
        self.wait(lambda: guest.tox.of("on_conference_invite"), "the invitation")
        friend, _, cookie = guest.tox.of("on_conference_invite")[-1]
        joined = guest.tox.conference_join(friend, cookie)
        self.wait(lambda: host.tox.conference_peer_count(number) == 2 and guest.tox.conference_peer_count(joined) == 2,
                  "both in the conference")
        return number, joined

    def setup(self):
        a, b = self.a, self.b
        ev = self.event
        if ev in ("audio_frame", "video_frame"):
            self.call_b()
            self.arm()
            self.sending = True
        elif ev == "call":
            self.arm()
            self.call_b(answer=False)
        elif ev == "call_state":
            # b calls a; a's answer reaches b as a call state.
            self.arm()
            check(b.av.call(self.b_friend, 48, 2000) is True, "b's call")
            self.wait(lambda: a.av.of("on_call"), "a to see b's call")
            check(a.av.answer(self.a_friend, 48, 2000) is True, "a's answer")
        elif ev == "call_ended_by_friend_delete":
            self.call_b()
            self.arm()
            check(b.tox.friend_delete(self.b_friend) is True, "friend_delete returns True")
        elif ev == "group_audio":
            (self.a_group,) = [g for g in a.tox.conference_get_chatlist()
                               if a.tox.conference_get_type(g) == Tox.CONFERENCE_TYPE_AV][:1]
            a.tox.conference_invite(self.a_friend, self.a_group)
            self.wait(lambda: b.tox.of("on_conference_invite"), "the AV invitation")
            friend, _, cookie = b.tox.of("on_conference_invite")[-1]
            before = set(b.tox.conference_get_chatlist())
            check(b.av.join_av_groupchat(friend, cookie) is True, "b joins the AV group")
            (self.b_group,) = set(b.tox.conference_get_chatlist()) - before
            self.wait(lambda: b.tox.conference_peer_count(self.b_group) == 2, "both in the AV group")
            self.arm()
            self.sending = True
        elif ev == "friend_message":
            self.arm()
            a.tox.friend_send_message(self.a_friend, Tox.MESSAGE_TYPE_NORMAL, "!leave")
        elif ev == "conference_message":
            self.a_conf, self.b_conf = self.conference(a, b, self.a_friend)
            self.arm()
            a.tox.conference_send_message(self.a_conf, Tox.MESSAGE_TYPE_NORMAL, "!leave")
        elif ev == "peer_list_changed":
            # b hosts; a joining changes b's peer list.
            self.b_conf = b.tox.conference_new()
            self.arm()
            b.tox.conference_invite(self.b_friend, self.b_conf)
            self.wait(lambda: a.tox.of("on_conference_invite"), "the invitation")
            friend, _, cookie = a.tox.of("on_conference_invite")[-1]
            self.a_conf = a.tox.conference_join(friend, cookie)
        elif ev in ("file_recv", "file_recv_chunk"):
            if ev == "file_recv_chunk":
                b.tox.handlers["on_file_recv"] = lambda friend, number, *rest: b.tox.file_control(
                    friend, number, Tox.FILE_CONTROL_RESUME)
            a.tox.handlers["on_file_chunk_request"] = self.send_chunk(a.tox)
            self.arm()
            self.file = a.tox.file_send(self.a_friend, Tox.FILE_KIND_DATA, len(FILE), FILE_ID, "data.bin")
        elif ev == "conference_title":
            self.a_conf, self.b_conf = self.conference(a, b, self.a_friend)
            self.arm()
            a.tox.conference_set_title(self.a_conf, "a new title")
        elif ev == "conference_peer_name":
            self.a_conf, self.b_conf = self.conference(a, b, self.a_friend)
            self.arm()
            a.tox.self_set_name("a new name")
        elif ev == "conference_invite":
            self.a_conf = a.tox.conference_new()
            self.arm()
            a.tox.conference_invite(self.a_friend, self.a_conf)
        elif ev == "file_chunk_request":
            a.tox.handlers["on_file_recv"] = lambda friend, number, *rest: a.tox.file_control(
                friend, number, Tox.FILE_CONTROL_RESUME)
            self.arm(extra=self.send_chunk(b.tox))
            self.file = b.tox.file_send(self.b_friend, Tox.FILE_KIND_DATA, len(FILE), FILE_ID, "data.bin")

    @staticmethod
    def send_chunk(node):
        def request(friend, number, position, length):
            if length:
                node.file_send_chunk(friend, number, position, FILE[position:position + length])
        return request

    # --- the handler and the checks ---

    def arm(self, extra=None):
        owner, name = HANDLERS[self.event]
        target = self.b.av if owner == "av" else self.b.tox
        case = weakref.proxy(self)  # the handler must not keep the ToxAV alive itself

        def handler(*args):
            if case.fired is None:
                case.fired = args
                case.act(args)
            if extra is not None:
                extra(*args)

        target.handlers[name] = handler
        del target

    def act(self, args):
        b, method = self.b, self.method
        friend = getattr(self, "b_friend", None)  # not yet known when the friends first connect
        if method == "call_cancel" and self.event == "call_ended_by_friend_delete" and not b.tox.friend_exists(friend):
            # A toxcore that reports the end after the friend is gone: nothing is left to cancel.
            check(raises(lambda: b.av.call_control(friend, ToxAV.CALL_CONTROL_CANCEL), "toxav call control error: 2"),
                  "call_control of a deleted friend fails with FRIEND_NOT_FOUND")
        elif method == "call_cancel":
            check(b.av.call_control(friend, ToxAV.CALL_CONTROL_CANCEL) is True, "call_control returns True")
        elif method == "friend_delete":
            check(b.tox.friend_delete(friend) is True, "friend_delete returns True")
            self.during.append(("the friend exists until iterate() returns", b.tox.friend_exists(friend)))
        elif method == "conference_delete":
            number = args[0]  # the conference the event is about
            self.deleted = number
            check(b.tox.conference_delete(number) is None, "conference_delete returns None")
            self.during.append(("the conference exists until iterate() returns",
                                number in b.tox.conference_get_chatlist()))
        elif method == "av_disable":
            self.disabled = args[0]  # the AV group the audio came from
            check(b.av.groupchat_disable_av(self.disabled) is None, "groupchat_disable_av returns None")
            self.during.append(("A/V stays on until iterate() returns", b.av.groupchat_av_enabled(self.disabled)))
        elif method == "file_cancel":
            check(b.tox.file_control(friend, args[1], Tox.FILE_CONTROL_CANCEL) is True, "file_control returns True")
        elif method == "kill":
            check(b.tox.kill() is None, "kill returns None")
            self.during.append(("the Tox works until iterate() returns", len(b.tox.self_get_address()) == 76))
        elif method == "drop_av":
            self.av_ref = weakref.ref(b.av)
            b.av = None
        elif method == "drop_all":
            self.refs = weakref.ref(b.tox), weakref.ref(b.av)
            b.tox = b.av = None
        elif method == "gc":
            gc.collect()
        elif method == "system_exit":
            raise SystemExit(7)
        elif method == "friend_add_norequest":
            self.attempt(lambda: b.tox.friend_add_norequest(random_key().hex()))
        elif method == "friend_add":
            self.attempt(lambda: b.tox.friend_add(address_of(random_key()), "hello"))
        elif method == "conference_new":
            self.attempt(b.tox.conference_new)
        elif method == "conference_join":
            inviter, _, cookie = args
            self.attempt(lambda: b.tox.conference_join(inviter, cookie))
        elif method == "file_send":
            self.attempt(lambda: b.tox.file_send(friend, Tox.FILE_KIND_DATA, 1000, FILE_ID, "offer.bin"))
        elif method == "call":
            self.attempt(lambda: b.av.call(friend, 48, 0))
        elif method == "delete_readd":
            key = b.tox.friend_get_public_key(friend)
            check(b.tox.friend_delete(friend) is True, "friend_delete returns True")
            self.attempt(lambda: b.tox.friend_add_norequest(key))

    def attempt(self, call):
        try:
            self.grown = call()
        except OperationFailedError as e:
            self.refusal = str(e)

    def outcome(self):
        a, b, method = self.a, self.b, self.method
        for what, held in self.during:
            check(held, what)
        if method == "call_cancel" and self.event == "call_ended_by_friend_delete":
            # The friend, and with it the call, went inside friend_delete; the cancel found nothing.
            check(not b.tox.friend_exists(self.b_friend), "the friend is gone")
            check(raises(lambda: b.av.call_control(self.b_friend, ToxAV.CALL_CONTROL_CANCEL),
                         "toxav call control error"), "b has no call with the deleted friend")
        elif method == "call_cancel":
            self.wait(lambda: (self.a_friend, FINISHED) in a.av.of("on_call_state"), "a to see the call end")
            check(raises(lambda: b.av.call_control(self.b_friend, ToxAV.CALL_CONTROL_CANCEL),
                         "toxav call control error: 3"), "b's call is gone")
        elif method == "friend_delete":
            check(not b.tox.friend_exists(self.b_friend), "the friend is gone after iterate()")
        elif method == "conference_delete":
            check(self.deleted not in b.tox.conference_get_chatlist(), "the conference is gone after iterate()")
        elif method == "av_disable":
            check(not b.av.groupchat_av_enabled(self.disabled), "A/V is off after iterate()")
            check(self.disabled in b.tox.conference_get_chatlist(), "the conference itself stays")
        elif method == "file_cancel":
            self.wait(lambda: any(args[2] == Tox.FILE_CONTROL_CANCEL for args in a.tox.of("on_file_recv_control")),
                      "a to see the transfer cancelled")
        elif method == "kill":
            check(raises(b.tox.iteration_interval, KILLED), "the Tox is killed after iterate()")
            check(raises(b.av.iteration_interval, NO_INSTANCE), "its ToxAV has no instance")
            b.tox = b.av = None
        elif method == "drop_av":
            gc.collect()
            check(self.av_ref() is None, "the dropped ToxAV is gone")
            for _ in range(50):
                self.step()
            check(ToxAV(b.tox).get_tox() is b.tox, "its toxav instance has ended: a new one can be made")
        elif method == "drop_all":
            gc.collect()
            check(all(ref() is None for ref in self.refs), "the dropped Tox and ToxAV are gone")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("0.0.0.0", b.port))  # the instance has ended and freed its port
        elif method == "gc":
            count = len(self.all_events())
            self.wait(lambda: len(self.all_events()) > count, "events to go on after gc.collect()")
        elif method in GROWING:
            self.growth_outcome()
        elif method == "system_exit":
            check(any(isinstance(e, SystemExit) and e.code == 7 for e in self.raised),
                  f"iterate() raised the handler's SystemExit (raised {self.raised!r})")
            count = len(self.all_events())
            self.wait(lambda: len(self.all_events()) > count, "b to go on after the SystemExit")
        others = [e for e in self.raised if not isinstance(e, SystemExit)]
        check(not others, f"no other exception from iterate(): {others!r}")

    def growth_outcome(self):
        a, b, method = self.a, self.b, self.method
        if self.args.expect == "refused":
            check(self.refusal is not None and AFTER_ITERATE in self.refusal,
                  f"{method} is refused, saying to call it {AFTER_ITERATE} (got {self.refusal!r}, {self.grown!r})")
            if method == "delete_readd":
                if self.event == "audio_frame":  # friends may be added there: the waiting delete refuses it
                    check("cannot add back friend" in self.refusal,
                          f"the refusal names the waiting delete: {self.refusal}")
                check(not b.tox.friend_exists(self.b_friend), "the deleted friend is gone after iterate()")
            return
        check(self.refusal is None or AFTER_ITERATE not in self.refusal, f"{method} is not refused: {self.refusal}")
        if method in ("friend_add", "friend_add_norequest"):
            check(self.grown is not None and b.tox.friend_exists(self.grown),
                  f"the new friend exists (returned {self.grown!r}, raised {self.refusal!r})")
        elif method in ("conference_new", "conference_join"):
            check(self.grown in b.tox.conference_get_chatlist(),
                  f"the new conference exists (returned {self.grown!r}, raised {self.refusal!r})")
        elif method == "file_send":
            self.wait(lambda: any(args[4] == "offer.bin" for args in a.tox.of("on_file_recv")), "a to see the offer")
        elif method == "call" and self.grown is True:
            self.wait(lambda: a.av.of("on_call"), "a to see b's call")

    def all_events(self):
        return self.b.tox.events + (self.b.av.events if self.b.av is not None else [])

    def run(self):
        start = time.monotonic()
        self.connect()
        print(f"friends after {time.monotonic() - start:.1f} s", flush=True)
        self.setup()
        self.wait(lambda: self.fired is not None, f"b's {HANDLERS[self.event][1]}", timeout=60)
        print(f"handler ran after {time.monotonic() - start:.1f} s", flush=True)
        self.sending = self.sending and self.method in ("gc", "system_exit")
        for _ in range(5):
            self.step()  # the iterate that ran the handler has returned; a few more
        self.outcome()
        for _ in range(20):
            self.step()


def main():
    command = children.parser(__doc__)
    command.add_argument("event", choices=sorted(HANDLERS))
    command.add_argument("method")
    command.add_argument("--expect", choices=("allowed", "refused"), default="allowed",
                         help="whether a growing method is expected to work or to be refused")
    case = Case(command.parse_args())
    status = children.result(case.run)

    def keep_running():  # the other cases' nodes still route their onion packets through these
        for peer in (case.a, case.b, *case.idle):
            if peer is not None and peer.tox is not None:
                peer.step()

    children.linger(keep_running)
    return status


if __name__ == "__main__":
    sys.exit(main())
