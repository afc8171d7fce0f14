import gc
import math
import struct

import pytest

import drellum
import localnet
from drellum import OperationFailedError, Tox, ToxAV
from conftest import AVNode, fresh_options

FRAME = 960  # 20 ms at 48 kHz, mono


def tone(n=FRAME, freq=440.0):
    return struct.pack(f"<{n}h", *(int(8000 * math.sin(2 * math.pi * freq * i / 48000)) for i in range(n)))


PCM = tone()


class Listener:
    """Collects one group-audio handler of a ToxAV, set as an instance attribute."""

    def __init__(self, av, name):
        self.frames = []
        setattr(av, name, lambda *args: self.frames.append(args))


def av_groups(tox):
    return [g for g in tox.conference_get_chatlist() if tox.conference_get_type(g) == Tox.CONFERENCE_TYPE_AV]


def invite_and_join(host, host_friend, guest, guest_av, guest_friend, group, step):
    """``host`` invites ``guest`` to AV ``group``; the guest joins from the cookie. Returns the
    guest's group number."""
    before = set(guest.conference_get_chatlist())
    guest.events.clear()
    host.conference_invite(host_friend, group)
    localnet.wait_until(lambda: guest.of("on_conference_invite"), 30, "the AV invitation", step=step)
    friend, kind, cookie = guest.of("on_conference_invite")[-1]
    assert (friend, kind, type(cookie)) == (guest_friend, Tox.CONFERENCE_TYPE_AV, bytes)
    assert guest_av.join_av_groupchat(guest_friend, cookie) is True
    (joined,) = set(guest.conference_get_chatlist()) - before
    return joined


def stream(senders, step, until, what, timeout=30):
    """Send a frame from every (av, group) in ``senders`` each turn until ``until()``."""
    def turn():
        for av, group in senders:
            av.group_send_audio(group, PCM, FRAME, 1, 48000)
        step()
    localnet.wait_until(until, timeout, what, step=turn, interval=0.02)


@pytest.fixture
def group(av):
    """a's own AV group chat (made by its ToxAV's initialisation) with b joined."""
    tox_a, tox_b = av.pair.a, av.pair.b
    (host_group,) = av_groups(tox_a)[:1]
    joined = invite_and_join(tox_a, av.a_friend, tox_b, av.b, av.b_friend, host_group, av.iterate)
    av.wait(lambda: tox_a.conference_peer_count(host_group) == 2 and tox_b.conference_peer_count(joined) == 2,
            "both in the AV group")
    yield host_group, joined
    for name in ("on_add_av_groupchat", "on_join_av_groupchat"):
        for node in (av.a, av.b):
            node.__dict__.pop(name, None)
    tox_b.conference_delete(joined)


def test_own_chat_that_a_peer_joined_is_saved(av, group):
    """Unlike an own chat that no peer joined, it goes into the profile (and stays after b leaves)."""
    tox_a = av.pair.a
    own = tox_a.conference_get_id(group[0])
    restored = Tox(fresh_options(savedata_data=tox_a.get_savedata()))
    try:
        assert own in [restored.conference_get_id(n) for n in restored.conference_get_chatlist()]
    finally:
        restored.kill()


def test_audio_both_ways(av, group):
    host_group, joined = group
    at_a = Listener(av.a, "on_add_av_groupchat")
    at_b = Listener(av.b, "on_join_av_groupchat")
    stream([(av.a, host_group), (av.b, joined)], av.iterate, lambda: at_a.frames and at_b.frames,
           "group audio both ways")
    for frames, g in ((at_a.frames, host_group), (at_b.frames, joined)):
        number, peer, pcm, samples, channels, rate = frames[-1]
        assert (number, samples, channels, rate) == (g, FRAME, 1, 48000)
        assert isinstance(peer, int) and type(pcm) is bytes and len(pcm) == 2 * FRAME


def test_send_results_and_refusals(av, group):
    host_group, _ = group
    assert av.a.group_send_audio(host_group, PCM, FRAME, 1, 48000) == 0
    with pytest.raises(ValueError, match="pcm holds 1918 bytes"):
        av.a.group_send_audio(host_group, PCM[:-2], FRAME, 1, 48000)
    # 257 channels are one channel to toxav: one channel's bytes suffice.
    assert av.a.group_send_audio(host_group, PCM, FRAME, 257, 48000) == 0
    with pytest.raises(OperationFailedError, match=r"^toxav group send audio error\.$"):
        av.a.group_send_audio(9999, PCM, FRAME, 1, 48000)


@pytest.mark.parametrize("data,error,match", [
    (b"not a cookie", OperationFailedError, r"^toxav join av groupchat error\.$"),
    (b"x" * 65536, ValueError, "more than the 65535"),
    ("text", TypeError, "bytes"),
])
def test_join_refusals(av, data, error, match):
    before = av.pair.b.conference_get_chatlist()
    with pytest.raises(error, match=match):
        av.b.join_av_groupchat(av.b_friend, data)
    assert av.pair.b.conference_get_chatlist() == before


def test_object_without_tox():
    bare = ToxAV.__new__(ToxAV)
    for call in (lambda: bare.join_av_groupchat(0, b""), lambda: bare.group_send_audio(0, PCM, FRAME, 1, 48000)):
        with pytest.raises(OperationFailedError, match="not associated with a Tox"):
            call()


def test_killed_tox_is_refused_and_instance_is_not_needed():
    tox = Tox(fresh_options())
    av = ToxAV(tox)
    (own,) = av_groups(tox)
    tox.kill()  # ends the toxav instance too
    with pytest.raises(OperationFailedError, match=r"^toxcore object killed\.$"):
        av.group_send_audio(own, PCM, FRAME, 1, 48000)
    with pytest.raises(OperationFailedError, match=r"^toxcore object killed\.$"):
        av.join_av_groupchat(0, b"cookie")
    tox.__init__(fresh_options())  # a live Tox again, the ToxAV still without toxav instance
    with pytest.raises(OperationFailedError, match="toxav join av groupchat error"):
        av.join_av_groupchat(0, b"cookie")


def test_three_nodes(av, three):
    tox_a, tox_b, tox_c = av.pair.a, av.pair.b, three.c
    carol = AVNode(tox_c)
    try:
        step = lambda: (three.iterate(), av.a.iterate(), av.b.iterate(), carol.iterate())
        (host_group,) = av_groups(tox_a)[:1]
        at_b = invite_and_join(tox_a, av.a_friend, tox_b, av.b, av.b_friend, host_group, step)
        at_c = invite_and_join(tox_a, three.a_carol, tox_c, carol, three.carol_a, host_group, step)
        localnet.wait_until(lambda: all(t.conference_peer_count(g) == 3 for t, g in
                                        ((tox_a, host_group), (tox_b, at_b), (tox_c, at_c))),
                            60, "three peers in the AV group", step=step)
        heard = {name: Listener(node, handler) for name, node, handler in
                 (("a", av.a, "on_add_av_groupchat"), ("b", av.b, "on_join_av_groupchat"),
                  ("c", carol, "on_join_av_groupchat"))}
        senders = [(av.a, host_group), (av.b, at_b), (carol, at_c)]

        def everyone_heard_both_others():
            return all(len({peer for _, peer, *_ in h.frames}) >= 2 for h in heard.values())

        stream(senders, step, everyone_heard_both_others, "each node to hear the two others", timeout=45)
        tox_b.conference_delete(at_b)
        tox_c.conference_delete(at_c)
    finally:
        for node in (av.a, av.b):
            node.__dict__.pop("on_add_av_groupchat", None)
            node.__dict__.pop("on_join_av_groupchat", None)
        del carol
        gc.collect()


def test_group_chats_outlive_their_toxav(av, three, capfd):
    """Audio keeps arriving in chats whose ToxAV is gone: nothing may reach the dead object."""
    tox_a, tox_c = av.pair.a, three.c
    carol = AVNode(tox_c)
    step = lambda: (three.iterate(), av.a.iterate(), av.b.iterate())
    (carol_group,) = av_groups(tox_c)[-1:]
    joined = invite_and_join(tox_c, three.carol_a, tox_a, av.a, three.a_carol, carol_group, step)
    localnet.wait_until(lambda: tox_c.conference_peer_count(carol_group) == 2, 30, "a in carol's group",
                        step=step)
    heard = Listener(carol, "on_add_av_groupchat")
    stream([(av.a, joined)], lambda: (step(), carol.iterate()), lambda: heard.frames, "carol to hear a")

    del carol, heard
    gc.collect()
    capfd.readouterr()
    # a goes on talking into carol's chat, which lives on in carol's Tox without a ToxAV.
    deadline = 100
    for _ in range(deadline):
        av.a.group_send_audio(joined, PCM, FRAME, 1, 48000)
        step()
        localnet.time.sleep(0.02)
    assert "Error" not in capfd.readouterr().err
    # A new ToxAV on the same Tox makes its own chat; the old one still only drops audio.
    again = AVNode(tox_c)
    for _ in range(20):
        av.a.group_send_audio(joined, PCM, FRAME, 1, 48000)
        step()
        again.iterate()
    del again
    gc.collect()
    tox_a.conference_delete(joined)
    tox_c.conference_delete(carol_group)


def test_handler_dropping_the_last_reference_to_its_toxav(av, three):
    """The ToxAV may go away inside its own call handler, while toxav is still in the event."""
    holder = [AVNode(three.c)]
    seen = []

    def drop(*args):
        seen.append(args)
        holder.clear()

    holder[0].handlers["on_call"] = drop
    step = lambda: (three.iterate(), av.a.iterate(), av.b.iterate())
    try:
        assert av.a.call(three.a_carol, 48, 0) is True
        localnet.wait_until(lambda: seen, 30, "carol's ToxAV to see the call", step=step)
        gc.collect()
        assert holder == [] and seen == [(three.carol_a, 1, 0)]
    finally:
        try:
            av.a.call_control(three.a_carol, ToxAV.CALL_CONTROL_CANCEL)
        except OperationFailedError:
            pass
    for _ in range(50):
        step()


def test_av_switch_refusals(tox):
    av = ToxAV(tox)
    (own,) = av_groups(tox)
    text = tox.conference_new()
    refusals = [
        (lambda: av.groupchat_enable_av(text), "enable A/V in the conference: a text conference has no A/V"),
        (lambda: av.groupchat_disable_av(text), "disable A/V in the conference: a text conference has no A/V"),
        (lambda: av.groupchat_enable_av(own), "enable A/V in the conference: A/V is already enabled"),
        (lambda: av.groupchat_enable_av(99), "enable A/V in the conference: no such conference"),
        (lambda: av.groupchat_disable_av(99), "disable A/V in the conference: no such conference"),
    ]
    for call, message in refusals:
        with pytest.raises(OperationFailedError, match=f"^failed to {message}$") as raised:
            call()
        assert raised.value.code is None
    assert av.groupchat_av_enabled(text) is False and av.groupchat_av_enabled(99) is False
    assert av.groupchat_av_enabled(own) is True
    assert av.groupchat_disable_av(own) is None and av.groupchat_av_enabled(own) is False
    with pytest.raises(OperationFailedError, match="A/V is not enabled$"):
        av.groupchat_disable_av(own)
    assert av.groupchat_enable_av(own) is None and av.groupchat_av_enabled(own) is True
    with pytest.raises(TypeError):
        av.groupchat_enable_av("0")
    with pytest.raises(OverflowError):
        av.groupchat_av_enabled(2 ** 31)


def test_av_switches_need_a_live_tox():
    bare = ToxAV.__new__(ToxAV)
    for name in ("groupchat_enable_av", "groupchat_disable_av", "groupchat_av_enabled"):
        with pytest.raises(OperationFailedError, match="not associated with a Tox"):
            getattr(bare, name)(0)
    tox = Tox(fresh_options())
    av = ToxAV(tox)
    tox.kill()
    for name in ("groupchat_enable_av", "groupchat_disable_av", "groupchat_av_enabled"):
        with pytest.raises(OperationFailedError, match=r"^toxcore object killed\.$"):
            getattr(av, name)(0)


def test_disabling_av_inside_a_handler_waits_for_the_iterate(av):
    """It would free what the running tox_iterate still reads: the chat keeps its A/V until that
    iterate has returned, then loses it. On a chat that a joined (b's own), left afterwards."""
    tox_a, tox_b = av.pair.a, av.pair.b
    (b_group,) = av_groups(tox_b)[:1]
    joined = invite_and_join(tox_b, av.b_friend, tox_a, av.a, av.a_friend, b_group, av.iterate)
    during = []

    def handler(*args):
        if not during:
            during.append((av.a.groupchat_disable_av(joined), av.a.groupchat_av_enabled(joined)))

    tox_a.handlers["on_friend_message"] = handler
    tox_b.friend_send_message(av.b_friend, Tox.MESSAGE_TYPE_NORMAL, "switch it off")
    try:
        localnet.wait_until(lambda: during, 30, "the handler", step=av.iterate)
        assert during == [(None, True)]
        assert av.a.groupchat_av_enabled(joined) is False
    finally:
        tox_a.handlers.clear()
        tox_a.conference_delete(joined)
