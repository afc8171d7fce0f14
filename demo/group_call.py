"""An AV group chat: alice's ToxAV makes one as it starts; bob and carol join by invitation,
and each of the three talks for a moment in a tone of their own."""
from __future__ import annotations

import math
import struct
import time
from collections import Counter

from drellum import Tox, ToxAV

SAMPLES, RATE = 960, 48000  # 20 ms of mono at 48 kHz
SECONDS = 2.0


class GroupPhone(ToxAV):
    """Counts the group audio frames it hears, by peer."""

    def __init__(self, tox) -> None:
        self.heard: Counter = Counter()
        super().__init__(tox)

    def on_add_av_groupchat(self, group, peer, pcm, samples, channels, rate) -> None:
        self.heard[peer] += 1

    on_join_av_groupchat = on_add_av_groupchat

    # No one-to-one calls in this section; these must exist all the same.
    def on_call(self, *args) -> None: ...
    def on_call_state(self, *args) -> None: ...
    def on_audio_bit_rate(self, *args) -> None: ...
    def on_video_bit_rate(self, *args) -> None: ...
    def on_audio_receive_frame(self, *args) -> None: ...
    def on_video_receive_frame(self, *args) -> None: ...


def tone(frame: int, hz: float) -> bytes:
    start = frame * SAMPLES
    return struct.pack(f"<{SAMPLES}h", *(int(5000 * math.sin(2 * math.pi * hz * i / RATE))
                                         for i in range(start, start + SAMPLES)))


def run(demo) -> None:
    carol = next(node for node in demo.nodes if node.name == "carol")
    members = [demo.alice, demo.bob, carol]
    phones = {node: GroupPhone(node) for node in members}
    extra = tuple(phones.values())
    av_groups = [g for g in demo.alice.conference_get_chatlist()
                 if demo.alice.conference_get_type(g) == Tox.CONFERENCE_TYPE_AV]
    host = av_groups[-1]
    groups = {demo.alice: host}
    demo.say(f"alice's ToxAV opened AV group chat {host}; she invites bob and carol")
    for guest in (demo.bob, carol):
        friend = demo.alice.friend_by_public_key(guest.self_get_keys()[0])
        guest.events.clear()
        demo.alice.conference_invite(friend, host)
        demo.wait(lambda: guest.of("on_conference_invite"), f"{guest.name}'s AV invitation", extra=extra)
        inviter, kind, cookie = guest.of("on_conference_invite")[-1]
        assert kind == Tox.CONFERENCE_TYPE_AV
        before = set(guest.conference_get_chatlist())
        phones[guest].join_av_groupchat(inviter, cookie)
        (groups[guest],) = set(guest.conference_get_chatlist()) - before
        demo.say(f"{guest.name} joined the AV group chat as number {groups[guest]}")
    demo.wait(lambda: all(node.conference_peer_count(g) == 3 for node, g in groups.items()),
              "three peers in the AV group chat", extra=extra)

    pitches = {demo.alice: 440.0, demo.bob: 550.0, carol: 660.0}
    frames = int(SECONDS * 50)
    start = time.monotonic()
    for n in range(frames):
        for node, phone in phones.items():
            phone.group_send_audio(groups[node], tone(n, pitches[node]), SAMPLES, 1, RATE)
        while time.monotonic() < start + (n + 1) * 0.02:
            demo.iterate(*extra)
            time.sleep(0.002)
    demo.wait(lambda: all(len(phone.heard) >= 2 for phone in phones.values()),
              "everyone to hear the two others", extra=extra)
    for node, phone in phones.items():
        counts = ", ".join(f"{count} from peer {peer}" for peer, count in sorted(phone.heard.items()))
        demo.say(f"{node.name} heard {counts} (each speaker sent {frames} frames)")
    for node, g in groups.items():
        node.conference_delete(g)
    demo.say("everyone left the AV group chat")
