"""The AV group chat that each ToxAV makes is left out of the profile, and deleted when the
ToxAV ends, as long as no other peer ever joined it: restarts and ToxAV cycles do not pile up
chats. Chats of the program's own making, and own chats that a peer joined, stay."""
import gc

import pytest

from conftest import fresh_options
from drellum import Tox, ToxAV


def ids(tox):
    return sorted(tox.conference_get_id(number) for number in tox.conference_get_chatlist())


@pytest.mark.parametrize("save_with_av", [True, False], ids=["saved while the ToxAV lives", "saved after it ended"])
def test_restarts_that_save_their_profile_keep_one_own_chat(save_with_av):
    data, kept = b"", None
    for start in range(5):
        tox = Tox(fresh_options(savedata_data=data))
        try:
            if kept is None:
                kept = tox.conference_get_id(tox.conference_new())  # the program's own, never joined
            assert ids(tox) == [kept], f"start {start}"
            av = ToxAV(tox)
            (own,) = set(ids(tox)) - {kept}
            if not save_with_av:
                del av
                assert ids(tox) == [kept]
            data = tox.get_savedata()
            assert tox.get_savedata_size() == len(data)
        finally:
            tox.kill()
    restored = Tox(fresh_options(savedata_data=data))  # still a profile toxcore reads without error
    try:
        assert ids(restored) == [kept]
    finally:
        restored.kill()


@pytest.mark.parametrize("cycle", ["dropped", "re-initialised"])
def test_toxav_cycles_leave_no_chats_behind(tox, cycle):
    av = None
    for _ in range(50):
        if cycle == "dropped" or av is None:
            av = ToxAV(tox)
            if cycle == "dropped":
                del av
                gc.collect()
        else:
            av.__init__(tox)
    assert len(tox.conference_get_chatlist()) == (1 if cycle == "re-initialised" else 0)
