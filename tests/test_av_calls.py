"""Calls between the two friends of the shared pair: call events and state bits, answering,
call control, bit rates, audio frames, errors and handler exceptions."""
import gc
import math
import struct
import time

import pytest

import drellum
import localnet
from drellum import ToxAV

SENDING_A, SENDING_V = ToxAV.FRIEND_CALL_STATE_SENDING_A, ToxAV.FRIEND_CALL_STATE_SENDING_V
ACCEPTING_A, ACCEPTING_V = ToxAV.FRIEND_CALL_STATE_ACCEPTING_A, ToxAV.FRIEND_CALL_STATE_ACCEPTING_V
ALL = SENDING_A | SENDING_V | ACCEPTING_A | ACCEPTING_V

SAMPLES, CHANNELS, RATE = 960, 2, 48000


def tone(samples=SAMPLES, channels=CHANNELS, rate=RATE, hz=440):
    values = [int(8000 * math.sin(2 * math.pi * hz * i / rate)) for i in range(samples) for _ in range(channels)]
    return struct.pack(f"<{len(values)}h", *values)


@pytest.mark.parametrize("video_bit_rate", [0, 2000], ids=["audio only", "audio and video"])
def test_call_answer_audio_and_hang_up(av, video_bit_rate):
    a, b = av.a, av.b
    video = int(video_bit_rate > 0)
    assert a.call(av.a_friend, 48, video_bit_rate) is True
    av.wait(lambda: b.of("on_call"), "b to see a's call")
    assert b.of("on_call") == [(av.b_friend, 1, video)]

    assert b.answer(av.b_friend, 48, video_bit_rate) is True
    av.wait(lambda: a.of("on_call_state"), "a to see b answer")
    assert a.of("on_call_state") == [(av.a_friend, SENDING_A | SENDING_V * video | ACCEPTING_A | ACCEPTING_V)]

    pcm = tone()
    received = lambda: b.of("on_audio_receive_frame")
    av.wait(lambda: a.audio_send_frame(av.a_friend, pcm, SAMPLES, CHANNELS, RATE) is True and len(received()) >= 3,
            "b to receive audio frames")
    for friend, frame, samples, channels, rate in received():
        assert (friend, type(frame), len(frame), samples, channels, rate) == \
            (av.b_friend, bytes, SAMPLES * CHANNELS * 2, SAMPLES, CHANNELS, RATE)
    assert any(frame != bytes(len(frame)) for _, frame, *_ in received()), "only silence arrived"

    assert a.call_control(av.a_friend, ToxAV.CALL_CONTROL_CANCEL) is True
    av.wait(lambda: (av.b_friend, ToxAV.FRIEND_CALL_STATE_FINISHED) in b.of("on_call_state"), "b to see the hang-up")
    with pytest.raises(drellum.OperationFailedError, match=r"^toxav audio send frame error: 3$"):
        a.audio_send_frame(av.a_friend, pcm, SAMPLES, CHANNELS, RATE)


# What b sees of a after each of a's commands, in this order.
CONTROLS = [
    ("PAUSE", 0),
    ("RESUME", ALL),
    ("MUTE_AUDIO", ALL & ~ACCEPTING_A),
    ("UNMUTE_AUDIO", ALL),
    ("HIDE_VIDEO", ALL & ~ACCEPTING_V),
    ("SHOW_VIDEO", ALL),
]


def test_call_control_reaches_the_friend_as_state_bits(in_call):
    av = in_call
    for command, state in CONTROLS:
        av.b.events.clear()
        assert av.a.call_control(av.a_friend, getattr(ToxAV, "CALL_CONTROL_" + command)) is True
        av.wait(lambda: av.b.of("on_call_state"), f"b to see {command}")
        assert av.b.of("on_call_state") == [(av.b_friend, state)], command


def test_bit_rate_setters_in_a_call(in_call):
    av = in_call
    assert av.a.audio_set_bit_rate(av.a_friend, 32) is True
    assert av.a.video_set_bit_rate(av.a_friend, 1000) is True
    assert av.b.video_set_bit_rate(av.b_friend, 0) is True


@pytest.mark.parametrize("method, args, message", [
    ("call", (999, 48, 0), "toxav call error: 3"),
    ("call", (-1, 48, 0), "toxav call error: 3"),
    ("answer", (0, 48, 0), "toxav answer error: 4"),
    ("call_control", (0, ToxAV.CALL_CONTROL_PAUSE), "toxav call control error: 3"),
    ("audio_set_bit_rate", (0, 48), "toxav bit rate set error: 4"),
    ("video_set_bit_rate", (0, 48), "toxav bit rate set error: 4"),
    ("audio_set_bit_rate", (999, 48), "toxav bit rate set error: 3"),
    ("audio_send_frame", (0, tone(), SAMPLES, CHANNELS, RATE), "toxav audio send frame error: 3"),
    # Only the channel count's low 8 bits reach toxav: 258 is 2, for which pcm is long enough.
    ("audio_send_frame", (0, tone(), SAMPLES, 258, RATE), "toxav audio send frame error: 3"),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("toxav") else None)
def test_toxav_refusals_carry_its_code(av, method, args, message):
    with pytest.raises(drellum.OperationFailedError) as raised:
        getattr(av.a, method)(*args)
    assert str(raised.value) == message


def test_second_toxav_refused_and_the_first_keeps_its_calls(av):
    # toxcore 0.2.20 and later would hand b's calls to a second instance; the module refuses it.
    with pytest.raises(drellum.OperationFailedError, match="^failed to allocate toxav 3$"):
        ToxAV(av.b.get_tox())
    assert av.a.call(av.a_friend, 48, 0) is True
    av.wait(lambda: av.b.of("on_call"), "b's ToxAV to see a's call")
    assert av.b.of("on_call") == [(av.b_friend, 1, 0)]


def test_calling_twice_is_refused(av):
    assert av.a.call(av.a_friend, 48, 0) is True
    with pytest.raises(drellum.OperationFailedError, match=r"^toxav call error: 5$"):
        av.a.call(av.a_friend, 48, 0)


@pytest.mark.parametrize("args, error", [
    ((0, b"\0" * (4 * SAMPLES - 1), SAMPLES, 2, RATE), ValueError),  # one byte short
    ((0, tone(channels=1), SAMPLES, 258, RATE), ValueError),  # 258 is 2 channels: twice the bytes
    ((0, b"", -1, 1, RATE), ValueError),  # -1 samples is 2**32 - 1 of them
    ((0, "text", 1, 1, RATE), TypeError),
    ((2 ** 31, tone(), SAMPLES, CHANNELS, RATE), OverflowError),
    ((0, tone(), SAMPLES, CHANNELS), TypeError),
], ids=["short", "channels-low-bits", "negative-count", "str", "overflow", "missing-argument"])
def test_audio_frames_refused_before_toxav(av, args, error):
    with pytest.raises(error):
        av.a.audio_send_frame(*args)


def test_missing_call_handler_makes_iterate_raise(av, monkeypatch):
    monkeypatch.delattr(type(av.b), "on_call")
    assert av.a.call(av.a_friend, 48, 0) is True
    raised = []

    def step():
        for node in (av.pair.a, av.a, av.pair.b, av.b):
            try:
                node.iterate()
            except AttributeError as e:
                raised.append(e)

    av.wait(lambda: raised, "an iterate of b to raise the missing on_call", step=step)
    assert "on_call" in str(raised[0])


def test_a_friend_whose_toxav_ended_refuses_calls(av, three):
    ToxAV(three.c)  # dropped at once: a bare instance stands in on carol's Tox
    gc.collect()
    ended = (ToxAV.FRIEND_CALL_STATE_ERROR, ToxAV.FRIEND_CALL_STATE_FINISHED)
    assert av.a.call(three.a_carol, 48, 0) is True
    try:
        av.wait(lambda: any(f == three.a_carol and s in ended for f, s in av.a.of("on_call_state")),
                "carol's node to refuse a's call", step=lambda: (three.iterate(), av.a.iterate()))
    finally:
        try:
            av.a.call_control(three.a_carol, ToxAV.CALL_CONTROL_CANCEL)
        except drellum.OperationFailedError:
            pass


def test_raising_audio_handler_is_printed_and_frames_keep_coming(in_call, capsys):
    av = in_call
    seen = []

    def handler(*args):
        seen.append(args)
        raise RuntimeError(f"audio handler failed {len(seen)}")

    av.b.handlers["on_audio_receive_frame"] = handler
    pcm = tone()
    av.wait(lambda: av.a.audio_send_frame(av.a_friend, pcm, SAMPLES, CHANNELS, RATE) and len(seen) >= 3,
            "b to receive three audio frames")
    err = capsys.readouterr().err
    assert "RuntimeError: audio handler failed 1" in err and "RuntimeError: audio handler failed 3" in err


def test_ending_or_reentering_from_a_handler_is_refused(av):
    """Inside b's on_call (run by toxcore's iteration) neither object may be ended,
    re-initialised or iterated; plain calls are fine."""
    b, tox_b = av.b, av.pair.b
    outcomes = {}

    def attempt(name, fn):
        try:
            outcomes[name] = fn()
        except drellum.OperationFailedError as e:
            outcomes[name] = str(e)

    def on_call(friend, audio, video):
        attempt("av.iterate", b.iterate)
        attempt("av.__init__", lambda: b.__init__(tox_b))
        attempt("av.iteration_interval", lambda: type(b.iteration_interval()))

    b.handlers["on_call"] = on_call
    assert av.a.call(av.a_friend, 48, 0) is True
    av.wait(lambda: outcomes, "b's on_call to run")
    inside = "cannot be called from inside an event handler of the same object"
    assert outcomes == {
        "av.iterate": f"iterate() {inside}",
        "av.__init__": f"__init__() {inside}",
        "av.iteration_interval": int,
    }
    # b is still live and can take the call.
    assert b.answer(av.b_friend, 48, 0) is True


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit], ids=["KeyboardInterrupt", "SystemExit"])
def test_base_exceptions_of_frame_handlers_reach_iterate(in_call, capfd, error):
    """Frame handlers print their exceptions, but not these: the running iterate() raises it,
    so the caller's except and finally run. Ordinary exceptions are still printed."""
    av = in_call
    pcm = tone()
    order = []

    def handler(*args):
        # Later frames pass: a second base exception in one iteration would be reported as
        # unraisable (seen on toxcore 0.2.22, where all three can arrive in one).
        order.append(len(order))
        if len(order) <= 2:
            raise (ValueError("printed") if len(order) == 1 else error("held"))

    av.b.handlers["on_audio_receive_frame"] = handler
    for _ in range(3):  # two or more frames in one iteration
        assert av.a.audio_send_frame(av.a_friend, pcm, SAMPLES, CHANNELS, RATE) is True
    caught, finished = [], []

    def loop():
        try:
            av.iterate()
        except error as e:
            caught.append(e)
        finally:
            finished.append(True)

    av.wait(lambda: caught, f"b's iterate() to raise {error.__name__}", step=loop)
    assert str(caught[0]) == "held" and finished
    assert "ValueError: printed" in capfd.readouterr().err
    av.b.handlers.clear()
    av.iterate()  # b goes on


def test_deferred_hang_up_spares_a_new_call_from_the_same_friend(av):
    """a calls, hangs up and calls again before b iterates: b meets both calls from the same
    friend in one iterate. b's on_call hangs up the first (which waits until that iterate is
    done): the hang-up names the first call, so b can answer the second."""
    calls = []

    def on_call(friend, audio, video):
        calls.append(friend)
        if len(calls) == 1:
            assert av.b.call_control(friend, ToxAV.CALL_CONTROL_CANCEL) is True

    av.b.handlers["on_call"] = on_call
    assert av.a.call(av.a_friend, 48, 0) is True
    assert av.a.call_control(av.a_friend, ToxAV.CALL_CONTROL_CANCEL) is True
    assert av.a.call(av.a_friend, 48, 0) is True
    tox_b = av.pair.b
    time.sleep(0.5)  # all three messages wait in b's socket before its next iterate
    localnet.wait_until(lambda: calls, 30, "b to see a's calls", step=tox_b.iterate, interval=0.01)
    assert calls == [av.b_friend, av.b_friend], "both calls in one iterate of b"
    assert av.b.answer(av.b_friend, 48, 0) is True
    av.wait(lambda: any(f == av.a_friend and s & ACCEPTING_A for f, s in av.a.of("on_call_state")),
            "a to see b answer the second call")
    assert not any(f == av.a_friend and s == ToxAV.FRIEND_CALL_STATE_FINISHED for f, s in av.a.of("on_call_state"))
