"""ToxAV construction on a Tox, re-initialisation, destruction order, objects without a
toxav instance and the ending of toxav with its Tox."""
import gc
import re
import weakref

import pytest

import drellum
from drellum import Tox, ToxAV

from conftest import fresh_options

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


def test_one_toxav_per_tox(node):
    first = ToxAV(node)
    with pytest.raises(drellum.OperationFailedError, match="^failed to allocate toxav 3$"):
        ToxAV(node)
    assert first.iterate() is None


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
    before = node.conference_get_chatlist_size()
    av = ToxAV(node)
    av.__init__(node)
    created = node.conference_get_chatlist()[before:]
    assert len(created) == 2 and all(node.conference_get_type(n) == Tox.CONFERENCE_TYPE_AV for n in created)
    del av  # its last group chat stops delivering to it; the chat itself stays with the Tox
    gc.collect()
    assert node.conference_get_chatlist_size() == before + 2
