"""ToxAV construction on a Tox, re-initialisation, destruction order, objects without a
toxav instance and the ending of toxav with its Tox."""
import gc
import re
import weakref

import pytest

import drellum
from drellum import Tox, ToxAV

from conftest import PORTS, fresh_options
from localnet import Options

NO_INSTANCE = ("ToxAV object has no toxav instance (never initialised, its initialisation failed, "
               "or its Tox was killed or re-initialised)")
NO_INSTANCE_RE = "^" + re.escape(NO_INSTANCE) + "$"

# Every method of this build with arguments that would be valid on a live object.
METHODS = [
    ("call", (0, 48, 0)),
    ("call_control", (0, ToxAV.CALL_CONTROL_CANCEL)),
    ("audio_set_bit_rate", (0, 48)),
    ("video_set_bit_rate", (0, 48)),
    ("audio_send_frame", (0, bytes(3840), 960, 2, 48000)),
    ("video_send_frame", (0, 2, 2, bytes(12))),
    ("answer", (0, 48, 0)),
    ("iteration_interval", ()),
    ("iterate", ()),
]
method_ids = [name for name, _ in METHODS]


class Node(Tox):
    """A Tox that can be referenced weakly."""


@pytest.fixture
def node():
    tox = Node(fresh_options())
    yield tox
    try:
        tox.kill()
    except drellum.OperationFailedError:
        pass


def test_live_object(node):
    av = ToxAV(node, flag=True)  # keywords are ignored
    assert av.get_tox() is node and av.get_tox(1, 2) is node
    interval = av.iteration_interval("ignored")
    assert type(interval) is int and interval >= 0
    assert av.iterate() is None and av.iterate(None) is None
    assert type(ToxAV.__dict__["CALL_CONTROL_SHOW_VIDEO"]) is int and av.CALL_CONTROL_SHOW_VIDEO == 6


@pytest.mark.parametrize("args", [(), ("node", 1), (42,), ("tox",), (ToxAV,)],
                         ids=["none", "two", "int", "str", "type"])
def test_needs_exactly_one_tox(node, args):
    args = tuple(node if a == "node" else a for a in args)
    with pytest.raises(TypeError, match="^must associate with a core instance$"):
        ToxAV(*args)


@pytest.mark.parametrize("before", ["nothing", "an ended ToxAV"])
def test_one_toxav_per_tox(node, before):
    # toxcore 0.2.18 refuses a second instance itself (toxav's error 3); 0.2.20 and 0.2.22 make
    # one, and the module refuses it with the same error.
    if before == "an ended ToxAV":
        ToxAV(node)  # dropped at once: a bare instance stands in
    first = ToxAV(node)
    unset = ToxAV.__new__(ToxAV)
    for attempt in (lambda: ToxAV(node), lambda: unset.__init__(node)):
        with pytest.raises(drellum.OperationFailedError, match="^failed to allocate toxav 3$"):
            attempt()
    with pytest.raises(drellum.OperationFailedError, match=NO_INSTANCE_RE):
        unset.iterate()
    assert first.iterate() is None
    first.__init__(node)  # its own instance ends first: no second one
    assert first.iterate() is None
    node.kill()
    with pytest.raises(drellum.OperationFailedError, match=NO_INSTANCE_RE):
        first.iterate()


def test_killed_tox_is_refused(node):
    node.kill()
    av = ToxAV.__new__(ToxAV)
    with pytest.raises(drellum.OperationFailedError, match=r"^toxcore object killed\.$"):
        av.__init__(node)
    assert av.get_tox() is node  # kept, as after any failure of toxav_new


@pytest.mark.parametrize("end", ["kill", "reinit"])
def test_ending_the_tox_ends_its_toxav_first(node, end):
    av = ToxAV(node)
    if end == "kill":
        node.kill()
    else:
        node.__init__(fresh_options())
    assert av.get_tox() is node
    for name, args in METHODS:
        with pytest.raises(drellum.OperationFailedError, match=NO_INSTANCE_RE):
            getattr(av, name)(*args)
    if end == "reinit":
        # The new toxcore instance is free for a toxav of its own, also from the same object.
        av.__init__(node)
        assert av.iterate() is None


def never_initialised():
    return ToxAV.__new__(ToxAV)


class SkipsBaseInit(ToxAV):
    def __init__(self, tox):
        self.tox = tox


@pytest.mark.parametrize("make", [never_initialised, lambda: SkipsBaseInit(None)], ids=["__new__", "subclass"])
@pytest.mark.parametrize("name, args", METHODS, ids=method_ids)
def test_methods_without_instance(make, name, args):
    with pytest.raises(drellum.OperationFailedError, match=NO_INSTANCE_RE):
        getattr(make(), name)(*args)


@pytest.mark.parametrize("make", [never_initialised, lambda: SkipsBaseInit(None)], ids=["__new__", "subclass"])
def test_get_tox_without_tox(make):
    with pytest.raises(drellum.OperationFailedError, match=r"not associated with a Tox"):
        make().get_tox()


def test_reinit_on_another_tox(node):
    other = Node(fresh_options())
    try:
        av = ToxAV(node)
        av.__init__(other)
        assert av.get_tox() is other
        # The first toxav instance is gone: node takes a new one.
        assert ToxAV(node).get_tox() is node
    finally:
        other.kill()


def test_reinit_releases_the_first_tox():
    first, second = Node(fresh_options()), Node(fresh_options())
    try:
        av = ToxAV(first)
        gone = weakref.ref(first)
        del first
        av.__init__(second)
        gc.collect()
        assert gone() is None and av.get_tox() is second
    finally:
        second.kill()


def test_failed_reinit_ends_the_old_instance(node):
    av = ToxAV(node)
    with pytest.raises(TypeError, match="^must associate with a core instance$"):
        av.__init__(42)
    assert av.get_tox() is node
    with pytest.raises(drellum.OperationFailedError, match=NO_INSTANCE_RE):
        av.iterate()
    ToxAV(node)  # the old instance no longer holds node's toxcore instance


ENDINGS = {
    "drop": lambda av, other: None,
    "reinit_on_another_tox": lambda av, other: av.__init__(other),
    "failed_reinit": lambda av, other: pytest.raises(TypeError, av.__init__, 42),
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_friends_deleted_after_the_toxav_ended(node, ending):
    """toxcore tells the call sessions of the toxav instance made last on a Tox about every
    friend that goes offline or is deleted, also after that instance ended."""
    other = Node(fresh_options())
    try:
        friends = [node.friend_add_norequest(Tox(fresh_options()).self_get_keys()[0]) for _ in range(3)]
        for friend in friends[:2]:
            av = ToxAV(node)
            ENDINGS[ending](av, other)
            del av
            gc.collect()
            assert node.friend_delete(friend) is True
            node.iterate()
        assert ToxAV(node).get_tox() is node  # a new instance takes the sessions over
        assert node.friend_delete(friends[2]) is True
    finally:
        other.kill()


def test_last_reference_ends_toxav_then_the_tox():
    node = Node(fresh_options())
    av = ToxAV(node)
    gone = weakref.ref(node)
    del node
    gc.collect()
    assert gone() is not None  # the ToxAV keeps its Tox
    del av
    gc.collect()
    assert gone() is None


def test_each_toxav_makes_an_av_group_chat(node):
    """Each initialisation makes a new AV chat; the one that the previous made, which no peer
    joined, is deleted with it (chats that peers joined stay: see test_av_group.py)."""
    before = node.conference_get_chatlist()
    av = ToxAV(node)
    (first,) = [n for n in node.conference_get_chatlist() if n not in before]
    first_id = node.conference_get_id(first)
    av.__init__(node)
    (second,) = [n for n in node.conference_get_chatlist() if n not in before]
    assert node.conference_get_type(second) == Tox.CONFERENCE_TYPE_AV
    assert node.conference_get_id(second) != first_id
    del av
    gc.collect()
    assert node.conference_get_chatlist() == before


# --- collection and destruction order ---

class Bot(Tox):
    """The usual bot shape: the Tox keeps its ToxAV, which keeps the Tox."""

    def __init__(self, options, finaliser=None):
        super().__init__(options)
        self.av = ToxAV(self)
        self.seen = finaliser


def port_is_free(port):
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def test_a_bot_keeping_its_toxav_is_collected():
    port = PORTS.take()
    bot = Bot(Options.on_port(port))
    assert not port_is_free(port)
    refs = weakref.ref(bot), weakref.ref(bot.av)
    gc.disable()  # only the cyclic collector may free them
    try:
        del bot
        assert all(r() is not None for r in refs)
        gc.collect()
    finally:
        gc.enable()
    assert all(r() is None for r in refs)
    assert port_is_free(port)


class Reaching(ToxAV):
    def __del__(self):
        tox = self.get_tox()
        self.seen.append((self.iterate(), tox.iterate()))


class ReachingBot(Bot):
    def __del__(self):
        self.seen.append((self.av.iterate(), self.iterate()))


def test_del_of_either_may_use_the_other():
    seen = []
    node = Node(fresh_options())
    av = Reaching(node)
    av.seen = seen
    del av
    assert seen == [(None, None)]
    bot = ReachingBot(fresh_options(), seen)
    gone = weakref.ref(bot)
    del bot
    gc.collect()
    assert gone() is None and seen == [(None, None)] * 2
    node.kill()


@pytest.mark.parametrize("callback", ["iterate", "new ToxAV", "kill"])
def test_weak_reference_callbacks_of_a_dying_toxav_see_its_tox_without_it(node, callback):
    """The ToxAV has left its Tox before any callback runs: the Tox iterates without it, and
    its toxcore instance is free for a new ToxAV."""
    made = []
    av = ToxAV(node)
    run = {"iterate": node.iterate, "new ToxAV": lambda: made.append(ToxAV(node)),
           "kill": node.kill}[callback]
    finaliser = weakref.finalize(av, run)
    del av
    assert not finaliser.alive
    if callback == "kill":
        return
    assert node.iterate() is None
    if callback == "new ToxAV":
        assert made[0].get_tox() is node and made[0].iterate() is None


class IteratesOnDel:
    def __init__(self, tox, seen):
        self.tox, self.seen = tox, seen

    def __del__(self):
        self.seen.append(self.tox.iterate())


class Holder(ToxAV):
    """A subclass: its instance dictionary is cleared before the base part is destroyed."""


def test_del_run_while_a_toxav_subclass_is_torn_down_may_iterate_its_tox(node, unraisable):
    seen = []
    av = Holder(node)
    av.hook = IteratesOnDel(node, seen)
    del av
    assert seen == [None] and unraisable == []
    assert ToxAV(node).iterate() is None  # the dying one's instance has ended
