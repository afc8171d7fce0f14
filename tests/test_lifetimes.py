"""Creating, re-initialising, killing and dropping Tox and ToxAV objects in any order, with calls,
frames and group audio in between: nothing may crash or touch freed memory. With friends, the
first examples start from two friends in a call and in a conference, whose handlers end things
at random."""
import gc
import struct

import pytest
from hypothesis import HealthCheck, Phase, settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, consumes, initialize, multiple, rule

import localnet
from drellum import OperationFailedError, Tox, ToxAV
from conftest import AVNode, fresh_options

PCM = struct.pack("<960h", *range(960))
FRAME = bytes(range(48)) * (16 * 16 * 3 // 48)
EXPECTED = (OperationFailedError, ValueError)


WORLDS = 8  # pairs of friends made at once for the first examples


class World:
    """Two friends a and b, each a Tox with a ToxAV, in a call (a called, b answered) and in a
    text conference."""

    def __init__(self, network):
        self.toxes = [network.node("a"), network.node("b")]
        self.avs = [None, None]
        self.friends = []
        self.conferences = [0, 0]  # set by start()

    def start(self):
        a, b = self.toxes
        self.wait(lambda: a.online and b.online, "the friends to be connected", timeout=90)
        self.avs = [AVNode(a), AVNode(b)]
        conference = a.conference_new()
        a.conference_invite(self.friends[0], conference)
        self.wait(lambda: b.of("on_conference_invite"), "the invitation")
        friend, _, cookie = b.of("on_conference_invite")[-1]
        self.conferences = [conference, b.conference_join(friend, cookie)]
        assert self.avs[0].call(self.friends[0], 48, 2000) is True
        self.wait(lambda: self.avs[1].of("on_call"), "b to see a's call")
        assert self.avs[1].answer(self.friends[1], 48, 2000) is True
        self.wait(lambda: self.avs[0].of("on_call_state"), "a to see b answer")

    def keep_alive(self):
        for tox in self.toxes:
            tox.iterate()

    def step(self):
        for i in (0, 1):
            av = self.avs[i]
            if av is None:
                self.toxes[i].iterate()
                continue
            for call in (lambda: av.audio_send_frame(self.friends[i], PCM, 960, 1, 48000),
                         lambda: av.video_send_frame(self.friends[i], 16, 16, FRAME),
                         lambda: self.toxes[i].conference_send_message(self.conferences[i], 0, "hi"),
                         self.toxes[i].iterate, av.iterate):
                try:
                    call()
                except EXPECTED:
                    pass

    def wait(self, pred, what, timeout=30):
        localnet.wait_until(pred, timeout, what, step=self.step, interval=0.002)


@pytest.fixture(scope="module")
def worlds(network):
    """WORLDS pairs of friends, made at once; each is started (call and conference) when taken."""
    made = [World(network) for _ in range(WORLDS)]
    nodes = [tox for world in made for tox in world.toxes]
    for world in made:
        a, b = world.toxes
        world.friends = [a.friend_add_norequest(b.self_get_keys()[0]), b.friend_add_norequest(a.self_get_keys()[0])]
    localnet.wait_until(lambda: all(tox.online for tox in nodes), 120, "every pair of friends to connect",
                        step=lambda: [tox.iterate() for tox in nodes], interval=0.002)
    Lifetimes.pool = made
    yield
    Lifetimes.pool = []


# What a handler of a world node may do to its own side: (name, action(world, i)).
def cancel_call(world, i):
    world.avs[i].call_control(world.friends[i], ToxAV.CALL_CONTROL_CANCEL)


def drop_av(world, i):
    world.avs[i] = ToxAV.__new__(ToxAV)


ACTIONS = {
    "kill": lambda world, i: world.toxes[i].kill(),
    "friend_delete": lambda world, i: world.toxes[i].friend_delete(world.friends[i]),
    "conference_delete": lambda world, i: world.toxes[i].conference_delete(world.conferences[i]),
    "call_cancel": cancel_call,
    "drop_av": drop_av,
    "gc": lambda world, i: gc.collect(),
}
EVENTS = [("tox", "on_conference_message"), ("av", "on_audio_receive_frame"), ("av", "on_video_receive_frame")]


class Lifetimes(RuleBasedStateMachine):
    toxes = Bundle("toxes")
    avs = Bundle("avs")
    pool = []

    def __init__(self):
        super().__init__()
        self.world = None

    sides, events, actions = st.sampled_from([0, 1]), st.sampled_from(EVENTS), st.sampled_from(sorted(ACTIONS))

    @initialize(target=toxes, armed=st.lists(st.tuples(sides, events, actions), min_size=1, max_size=4))
    def take_world(self, armed):
        """A world, run for a while with handlers armed (whatever the steps that follow)."""
        if not self.pool:
            return multiple()
        self.world = self.pool.pop()
        for waiting in self.pool:
            waiting.keep_alive()
        self.world.start()
        for args in armed:
            self.arm(*args)
        self.run_world(100)
        return multiple(*self.world.toxes)

    @rule(side=sides, event=events, action=actions)
    def arm(self, side, event, action):
        """The next such event on that side ends something of its own from inside the handler."""
        if self.world is None:
            return
        world, (owner, name) = self.world, event
        target = (world.toxes if owner == "tox" else world.avs)[side]
        if not hasattr(target, "handlers"):
            return  # a dropped ToxAV, replaced by a bare one

        def handler(*args):
            target.handlers.pop(name, None)
            try:
                ACTIONS[action](world, side)
            except EXPECTED:
                pass

        target.handlers[name] = handler

    @rule(side=st.sampled_from([0, 1]), action=st.sampled_from(sorted(ACTIONS)))
    def end_at_once(self, side, action):
        if self.world is not None:
            try:
                ACTIONS[action](self.world, side)
            except EXPECTED:
                pass

    @rule(turns=st.integers(1, 30))
    def run_world(self, turns):
        if self.world is not None:
            for _ in range(turns):
                self.world.step()

    @rule(side=st.sampled_from([0, 1]))
    def reinit_world_av(self, side):
        if self.world is not None:
            try:
                self.world.avs[side].__init__(self.world.toxes[side])
            except EXPECTED:
                pass

    @rule(target=toxes)
    def new_tox(self):
        return Tox(fresh_options())

    @rule(tox=toxes)
    def kill(self, tox):
        try:
            tox.kill()
        except OperationFailedError:
            pass

    @rule(tox=toxes)
    def reinit_tox(self, tox):
        tox.__init__(fresh_options())

    @rule(tox=consumes(toxes))
    def drop_tox(self, tox):
        del tox
        gc.collect()

    @rule(target=avs, tox=toxes)
    def new_toxav(self, tox):
        try:
            return ToxAV(tox)
        except OperationFailedError:
            return ToxAV.__new__(ToxAV)

    @rule(av=avs, tox=toxes)
    def reinit_toxav(self, av, tox):
        try:
            av.__init__(tox)
        except OperationFailedError:
            pass

    @rule(av=consumes(avs))
    def drop_toxav(self, av):
        del av
        gc.collect()

    @rule(tox=toxes)
    def iterate_tox(self, tox):
        try:
            tox.iterate()
        except OperationFailedError:
            pass

    @rule(av=avs, group=st.integers(0, 3))
    def use_toxav(self, av, group):
        for call in (av.iterate, av.iteration_interval, av.get_tox,
                     lambda: av.video_send_frame(0, 16, 16, FRAME),
                     lambda: av.audio_send_frame(0, PCM, 960, 1, 48000),
                     lambda: av.group_send_audio(group, PCM, 960, 1, 48000),
                     lambda: av.join_av_groupchat(0, b"cookie")):
            try:
                call()
            except EXPECTED:
                pass

    @rule(tox=toxes, group=st.integers(0, 3))
    def delete_conference(self, tox, group):
        try:
            tox.conference_delete(group)
        except OperationFailedError:
            pass

    @rule()
    def collect(self):
        gc.collect()

    def teardown(self):
        if self.world is not None:
            for tox in self.world.toxes:
                try:
                    tox.kill()
                except OperationFailedError:
                    pass
        self.world = None
        gc.collect()


# No shrinking: a failing example is shown as found (the worlds for replays are gone).
Lifetimes.TestCase.settings = settings(max_examples=30, stateful_step_count=30, deadline=None,
                                       suppress_health_check=list(HealthCheck),
                                       phases=[Phase.explicit, Phase.reuse, Phase.generate])
TestLifetimes = Lifetimes.TestCase


# From friends in a call and a conference.
@pytest.mark.usefixtures("worlds")
class TestLifetimesWithFriends(Lifetimes.TestCase):
    pass
