"""A node that saves, restarts from its save data and finds its conferences again by id.

carol, a new friend of the shared pair's a, joins a text conference of a's and a's AV group
chat, saves, and restarts on the same port; both tests look at what came back.
"""
import datetime
import gc
from types import SimpleNamespace

import pytest

import localnet
from drellum import OperationFailedError, Tox
from localnet import Options
from conftest import AVNode
from test_av_group import FRAME, PCM, Listener, av_groups, stream

CAROL = "carol \u00e9"


@pytest.fixture(scope="module")
def restarted(pair, av_pair, network, bootstrapd):
    a, b = pair.a, pair.b
    c = network.node("carol")
    av_a = av_pair.a
    step = lambda: (pair.iterate(), c.iterate(), av_a.iterate(), av_pair.b.iterate())
    a_carol = a.friend_add(c.self_get_address(), "hi carol")
    localnet.wait_until(lambda: c.requests, 60, "carol to get a's friend request", step=step)
    carol_a = c.friend_add_norequest(c.requests[-1][0])
    localnet.wait_until(lambda: a_carol in a.online and carol_a in c.online and pair.a_friend in a.online, 90,
                        "a, b and carol to be connected", step=step)
    c.self_set_name(CAROL)

    def join(host_conference, join_with):
        c.events.clear()
        a.conference_invite(a_carol, host_conference)
        localnet.wait_until(lambda: c.of("on_conference_invite"), 30, "carol's invitation", step=step)
        friend, _, cookie = c.of("on_conference_invite")[-1]
        before = set(c.conference_get_chatlist())
        join_with(friend, cookie)
        (number,) = set(c.conference_get_chatlist()) - before
        return number

    text_a = a.conference_new()
    a.conference_set_title(text_a, "kept")
    text_c = join(text_a, c.conference_join)
    (group_a,) = av_groups(a)[:1]
    carol_av = AVNode(c)
    group_c = join(group_a, carol_av.join_av_groupchat)
    localnet.wait_until(lambda: c.conference_peer_count(text_c) == 2 and c.conference_peer_count(group_c) >= 2
                        and c.conference_get_title(text_c) == "kept", 60, "carol in both conferences",
                        step=lambda: (step(), carol_av.iterate()))
    ids = {"text": c.conference_get_id(text_c), "group": c.conference_get_id(group_c)}
    key, data, port = c.self_get_keys()[0], c.get_savedata(), c.self_get_udp_port()
    del carol_av
    gc.collect()

    # Stopped: a keeps carol as an offline peer of the text conference.
    c.kill()
    a_step = lambda: (a.iterate(), b.iterate(), av_a.iterate(), av_pair.b.iterate())
    localnet.wait_until(lambda: a.conference_offline_peer_count(text_a) == 1, 60, "carol to be an offline peer",
                        step=a_step)
    offline = (a.conference_offline_peer_get_name(text_a, 0), a.conference_offline_peer_get_public_key(text_a, 0),
               a.conference_offline_peer_get_last_active(text_a, 0))

    # Started again from the save data, on the same port.
    c.__init__(Options.on_port(port, savedata_data=data), "carol")
    bootstrapd.join(c)
    localnet.wait_until(lambda: carol_a in c.online and a_carol in a.online, 90,
                        "carol and a to be friends online again", step=step)
    state = SimpleNamespace(a=a, c=c, av_a=av_a, step=step, ids=ids, key=key, offline=offline, text_a=text_a,
                            group_a=group_a, numbers={})
    yield state
    for number in state.numbers.values():
        c.conference_delete(number)
    a.conference_delete(text_a)
    for _ in range(20):
        step()
    a.friend_delete(a_carol)


def test_text_conference_comes_back(restarted):
    a, c, step = restarted.a, restarted.c, restarted.step
    name, key, last_active = restarted.offline
    assert (name, key) == (CAROL, restarted.key)
    assert isinstance(last_active, datetime.datetime)
    assert abs(datetime.datetime.now() - last_active) < datetime.timedelta(minutes=5)

    number = restarted.numbers["text"] = c.conference_by_id(restarted.ids["text"])
    assert number in c.conference_get_chatlist() and c.conference_get_title(number) == "kept"
    localnet.wait_until(lambda: c.conference_peer_count(number) == 2 and a.conference_peer_count(restarted.text_a) == 2
                        and a.conference_offline_peer_count(restarted.text_a) == 0, 60,
                        "carol back in the conference", step=step)
    a.conference_send_message(restarted.text_a, Tox.MESSAGE_TYPE_NORMAL, "welcome back")
    c.conference_send_message(number, Tox.MESSAGE_TYPE_ACTION, "is back")
    heard = lambda node, conference, kind, text: any(m[0] == conference and m[2:] == (kind, text)
                                                     and not node.conference_peer_number_is_ours(conference, m[1])
                                                     for m in node.of("on_conference_message"))
    localnet.wait_until(lambda: heard(c, number, Tox.MESSAGE_TYPE_NORMAL, "welcome back")
                        and heard(a, restarted.text_a, Tox.MESSAGE_TYPE_ACTION, "is back"), 30,
                        "messages both ways", step=step)


def test_av_conference_gets_its_audio_back(restarted, capfd):
    c, av_a = restarted.c, restarted.av_a
    number = restarted.numbers["group"] = c.conference_by_id(restarted.ids["group"])
    assert c.conference_get_type(number) == Tox.CONFERENCE_TYPE_AV
    carol_av = AVNode(c)
    try:
        assert carol_av.groupchat_av_enabled(number) is False  # toxav loads AV conferences with A/V off
        with pytest.raises(OperationFailedError, match=r"^toxav group send audio error\.$"):
            carol_av.group_send_audio(number, PCM, FRAME, 1, 48000)
        assert carol_av.groupchat_enable_av(number) is None
        assert carol_av.groupchat_av_enabled(number) is True
        with pytest.raises(OperationFailedError, match="^failed to enable A/V in the conference: A/V is already "
                                                       "enabled$"):
            carol_av.groupchat_enable_av(number)

        at_a = Listener(av_a, "on_add_av_groupchat")
        at_c = Listener(carol_av, "on_join_av_groupchat")
        step = lambda: (restarted.step(), carol_av.iterate())
        stream([(av_a, restarted.group_a), (carol_av, number)], step,
               lambda: any(f[0] == restarted.group_a for f in at_a.frames) and any(f[0] == number for f in at_c.frames),
               "group audio both ways after the restart", timeout=90)
        group, peer, pcm, samples, channels, rate = next(f for f in at_c.frames if f[0] == number)
        assert (len(pcm), samples, channels, rate) == (2 * FRAME, FRAME, 1, 48000)

        # Off again: nothing more is sent from carol's side.
        assert carol_av.groupchat_disable_av(number) is None and carol_av.groupchat_av_enabled(number) is False
        with pytest.raises(OperationFailedError, match=r"^toxav group send audio error\.$"):
            carol_av.group_send_audio(number, PCM, FRAME, 1, 48000)
        with pytest.raises(OperationFailedError, match="A/V is not enabled$"):
            carol_av.groupchat_disable_av(number)

        # On again, then its ToxAV goes: a's audio into the chat reaches nothing dead.
        carol_av.groupchat_enable_av(number)
        del carol_av, at_c, step
        gc.collect()
        capfd.readouterr()
        for _ in range(50):
            av_a.group_send_audio(restarted.group_a, PCM, FRAME, 1, 48000)
            restarted.step()
            localnet.time.sleep(0.02)
        assert "Error" not in capfd.readouterr().err
    finally:
        av_a.__dict__.pop("on_add_av_groupchat", None)
        gc.collect()
