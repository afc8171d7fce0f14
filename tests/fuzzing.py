"""Bad-input fuzzing of every Tox and ToxAV method, run as a child process by test_fuzz.py so
that a crash is reported with the call that caused it.

Each call is written to the log (and flushed) before it runs; only Python exceptions may come
out of a call.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

from hypothesis import HealthCheck, given, seed as with_seed, settings, strategies as st

import drellum
from drellum import Tox, ToxAV

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from localnet import Options  # noqa: E402


class Hostile:
    """An argument whose conversions all raise."""

    def __index__(self):
        raise RuntimeError("__index__")

    def __int__(self):
        raise RuntimeError("__int__")

    def __str__(self):
        raise RuntimeError("__str__")

    def __len__(self):
        raise RuntimeError("__len__")

    def __repr__(self):
        return "Hostile()"


EDGE_INTS = [0, 1, -1, 2, 255, 256, 65535, 65536, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32,
             2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63 - 1, 10**30]
EDGE_TEXTS = ["", "\x00", "a\x00b", "\ud800", "x\udfffy", "0" * 63, "0" * 64, "F" * 76, "é" * 40, "\U0001F600" * 9,
              "127.0.0.1", "::1", "localhost", "x" * 5000]
EDGE_BYTES = [b"", b"\x00", b"\xff" * 3, b"0" * 64, b"0" * 76, b"\x00" * 1920, b"\x7f" * 4000, b"\x00" * 9000]

values = st.one_of(
    st.sampled_from(EDGE_INTS), st.integers(-2**70, 2**70), st.integers(-3, 40),
    st.sampled_from(EDGE_TEXTS), st.text(max_size=100),
    st.sampled_from(EDGE_BYTES), st.binary(max_size=3000),
    st.none(), st.booleans(), st.floats(allow_nan=True), st.builds(Hostile),
    st.just(bytearray(b"abc")), st.just(memoryview(b"abcd")), st.lists(st.integers(), max_size=2),
)

# What each method parses: i/K/H/I ints, s text or bytes, S text only, y bytes. Calls are
# drawn in this shape most of the time, so that they get past the parser into the method.
FORMATS = {
    "friend_add": "ss", "friend_add_norequest": "s", "friend_by_public_key": "s", "friend_get_public_key": "i",
    "friend_delete": "i", "friend_get_connection_status": "i", "friend_exists": "i", "friend_send_message": "iis",
    "self_set_name": "s", "friend_get_name": "i", "friend_get_name_size": "i", "self_set_status_message": "s",
    "self_set_status": "i", "friend_get_status_message_size": "i", "friend_get_status_message": "i",
    "friend_get_status": "i", "friend_get_last_online": "i", "self_set_typing": "ii", "friend_get_typing": "i",
    "conference_get_title": "i", "conference_set_title": "is", "conference_get_type": "i", "conference_delete": "i",
    "conference_peer_get_name": "ii", "conference_invite": "ii", "conference_join": "is",
    "conference_send_message": "iis", "conference_peer_count": "i", "conference_peer_number_is_ours": "ii",
    "file_send": "iiKSs", "file_control": "iii", "file_send_chunk": "iiKs", "file_seek": "iiK",
    "file_get_file_id": "ii", "self_set_nospam": "I", "bootstrap": "sHs", "add_tcp_relay": "sHs",
    "call": "iii", "call_control": "ii", "audio_set_bit_rate": "ii", "video_set_bit_rate": "ii",
    "audio_send_frame": "iyiii", "video_send_frame": "iiiy", "answer": "iii", "join_av_groupchat": "iy",
    "group_send_audio": "iyiii",
    "friend_send_lossy_packet": "iy", "friend_send_lossless_packet": "iy", "conference_get_id": "i",
    "conference_by_id": "s", "conference_peer_get_public_key": "ii", "conference_offline_peer_count": "i",
    "conference_offline_peer_get_name": "ii", "conference_offline_peer_get_public_key": "ii",
    "conference_offline_peer_get_last_active": "ii", "conference_set_max_offline": "ii",
    "groupchat_enable_av": "i", "groupchat_disable_av": "i", "groupchat_av_enabled": "i",
    # The new group chats ("g": a chat id or key as hex text).
    "group_new": "iss", "group_join": "gss", "group_is_connected": "i", "group_disconnect": "i",
    "group_reconnect": "i", "group_leave": "is", "group_self_set_name": "is", "group_self_get_name": "i",
    "group_self_set_status": "ii", "group_self_get_status": "i", "group_self_get_role": "i",
    "group_self_get_peer_id": "i", "group_self_get_public_key": "i", "group_peer_get_name": "ii",
    "group_peer_get_status": "ii", "group_peer_get_role": "ii", "group_peer_get_connection_status": "ii",
    "group_peer_get_public_key": "ii", "group_set_topic": "is", "group_get_topic": "i", "group_get_name": "i",
    "group_get_chat_id": "i", "group_by_id": "g", "group_get_privacy_state": "i", "group_get_voice_state": "i",
    "group_get_topic_lock": "i", "group_get_peer_limit": "i", "group_get_password": "i",
    "group_send_message": "iis", "group_send_private_message": "iiis", "group_send_custom_packet": "iiy",
    "group_send_custom_private_packet": "iiiy", "group_invite_friend": "ii", "group_invite_accept": "iyss",
    "group_set_password": "is", "group_set_topic_lock": "ii", "group_set_voice_state": "ii",
    "group_set_privacy_state": "ii", "group_set_peer_limit": "ii", "group_set_ignore": "iii",
    "group_set_role": "iii", "group_kick_peer": "ii",
    # Module functions and a PassKey's methods ("e": data that is or resembles encrypted data).
    "pass_encrypt": "ys", "pass_decrypt": "es", "is_data_encrypted": "e", "get_salt": "e", "hash": "y",
    "PassKey": "sz", "key.encrypt": "y", "key.decrypt": "e",
}
ENCRYPTED = drellum.pass_encrypt(b"profile" * 20, "passphrase")
small_ints = st.one_of(st.integers(-2, 70), st.sampled_from(EDGE_INTS))
texts = st.one_of(st.sampled_from(EDGE_TEXTS), st.text(max_size=100), st.sampled_from(EDGE_BYTES[:5]))
KINDS = {
    "i": st.one_of(small_ints, st.integers(-2**31, 2**31 - 1)), "K": st.one_of(small_ints, st.integers(0, 2**64)),
    "H": st.one_of(small_ints, st.integers(0, 2**16)), "I": small_ints,
    "s": texts, "S": st.one_of(st.sampled_from(EDGE_TEXTS), st.text(min_size=28, max_size=40)),
    "y": st.one_of(st.sampled_from(EDGE_BYTES), st.binary(max_size=4000)),
    "e": st.one_of(st.sampled_from([ENCRYPTED, ENCRYPTED[:81], ENCRYPTED[:80], ENCRYPTED[:40], ENCRYPTED[:8]]),
                   st.binary(max_size=200).map(lambda tail: ENCRYPTED[:40] + tail),
                   st.binary(max_size=300)),
    "z": st.one_of(st.none(), st.binary(min_size=32, max_size=32), st.binary(max_size=40)),
    "g": st.one_of(st.sampled_from(["0" * 64, "F" * 64, "0" * 63, ""]), st.text("0123456789abcdefABCDEF", max_size=70)),
}


def shaped(name: str):
    """Arguments for ``name``: mostly of its own shape, sometimes anything at all."""
    fmt = FORMATS.get(name, "")
    return st.one_of(st.tuples(*(KINDS[k] for k in fmt)).map(list), st.tuples(*(KINDS[k] for k in fmt)).map(list),
                     st.lists(values, max_size=7))


TOX_METHODS = sorted(n for n, v in vars(Tox).items() if callable(v) and not n.startswith("__"))
AV_METHODS = sorted(n for n, v in vars(ToxAV).items() if callable(v) and not n.startswith("__"))
MODULE_CALLS = ["toxcore_version", "hash", "pass_encrypt", "pass_decrypt", "is_data_encrypted", "get_salt",
                "PassKey", "key.encrypt", "key.decrypt"]
OPTION_NAMES = ["savedata_data", "proxy_host", "proxy_port", "proxy_type", "ipv6_enabled", "udp_enabled",
                "start_port", "end_port", "tcp_port", "savedata_type", "local_discovery_enabled",
                "hole_punching_enabled", "dht_announcements_enabled"]
OPTION_VALUES = st.one_of(values, st.sampled_from([Tox.SAVEDATA_TYPE_NONE, Tox.SAVEDATA_TYPE_TOX_SAVE,
                                                   Tox.SAVEDATA_TYPE_SECRET_KEY, bytes(32)]))


class Log:
    def __init__(self, path: Path):
        self.file = open(path, "w", buffering=1)

    def write(self, text: str) -> None:
        self.file.write(text + "\n")
        self.file.flush()


class Targets:
    """A live Tox and a ToxAV on it; made again whenever a call ended or broke them."""

    def __init__(self, ports: list[int]):
        self.ports = ports
        self.turn = 0
        self.tox = self.av = None
        self.renew()

    def options(self, **kw) -> Options:
        self.turn += 1
        return Options.on_port(self.ports[self.turn % len(self.ports)], **kw)

    def renew(self) -> None:
        if self.tox is not None:
            try:
                self.tox.kill()
            except drellum.OperationFailedError:
                pass
        self.av = None
        self.tox = Tox(self.options())
        self.av = ToxAV(self.tox)


def hostile_options(draw_values: list, missing: set[str]) -> object:
    class Opts:
        pass
    opts = Opts()
    for name, value in zip(OPTION_NAMES, draw_values):
        if name not in missing:
            setattr(opts, name, value)
    return opts


def module_call(name: str, key: drellum.PassKey):
    if name.startswith("key."):
        return getattr(key, name[4:])
    return getattr(drellum, name)


def run(examples: int, seed: int, log: Log, ports: list[int]) -> None:
    targets = Targets(ports)
    key = drellum.PassKey("passphrase", drellum.get_salt(ENCRYPTED))

    @with_seed(seed)
    @settings(max_examples=examples, database=None, deadline=None, suppress_health_check=list(HealthCheck))
    @given(target=st.sampled_from(["tox"] * 3 + ["av"] * 2 + ["options", "module"]),
           tox_method=st.sampled_from(TOX_METHODS), av_method=st.sampled_from(AV_METHODS),
           module_name=st.sampled_from(MODULE_CALLS),
           data=st.data(), option_values=st.lists(OPTION_VALUES, min_size=13, max_size=13),
           missing=st.sets(st.sampled_from(OPTION_NAMES), max_size=6))
    def one_call(target, tox_method, av_method, module_name, data, option_values, missing):
        if target == "options":
            opts = hostile_options(option_values, missing)
            log.write(f"Tox.__init__(options: {vars(opts)!r:.2000})")
            try:
                targets.tox.__init__(opts)
            except Exception:
                pass
            targets.renew()
            return
        if target == "module":
            name, call = module_name, module_call(module_name, key)
            label = f"drellum {name}"
        else:
            obj, name = (targets.tox, tox_method) if target == "tox" else (targets.av, av_method)
            call, label = getattr(obj, name), f"{type(obj).__name__}.{name}"
        args = data.draw(shaped(name))
        log.write(f"{label}(*{args!r:.2000})")
        try:
            call(*args)
        except Exception:
            pass
        if target == "module":
            return
        if name in ("kill", "__init__") or targets.tox.__class__ is not Tox:
            targets.renew()
        try:
            targets.tox.self_get_nospam()
            targets.av.iteration_interval()
        except drellum.OperationFailedError:
            targets.renew()

    one_call()
    log.write("done")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--examples", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--log", type=Path, required=True)
    parser.add_argument("--first-port", type=int, required=True)
    args = parser.parse_args()
    run(args.examples, args.seed, Log(args.log), list(range(args.first_port, args.first_port + 8)))


if __name__ == "__main__":
    main()
