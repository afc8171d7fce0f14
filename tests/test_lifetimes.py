"""Creating, re-initialising, killing and dropping Tox and ToxAV objects in any order, with calls,
frames and group audio in between: nothing may crash or touch freed memory."""
import gc
import struct

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, consumes, rule

from drellum import OperationFailedError, Tox, ToxAV
from conftest import fresh_options

PCM = struct.pack("<960h", *range(960))
FRAME = bytes(range(48)) * (16 * 16 * 3 // 48)
EXPECTED = (OperationFailedError, ValueError)


class Lifetimes(RuleBasedStateMachine):
    toxes = Bundle("toxes")
    avs = Bundle("avs")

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

    def teardown(self):
        gc.collect()


Lifetimes.TestCase.settings = settings(max_examples=40, stateful_step_count=25, deadline=None,
                                       suppress_health_check=list(HealthCheck))
TestLifetimes = Lifetimes.TestCase
