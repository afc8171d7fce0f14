import array
import hashlib
import os
import subprocess

import pytest

import drellum
from drellum import Tox, ToxAV

TOX_CONSTANTS = [
    ("ERR_FRIEND_ADD_TOO_LONG", 2), ("ERR_FRIEND_ADD_NO_MESSAGE", 3), ("ERR_FRIEND_ADD_OWN_KEY", 4),
    ("ERR_FRIEND_ADD_ALREADY_SENT", 5), ("ERR_FRIEND_ADD_NULL", 1), ("ERR_FRIEND_ADD_BAD_CHECKSUM", 6),
    ("ERR_FRIEND_ADD_SET_NEW_NOSPAM", 7), ("ERR_FRIEND_ADD_MALLOC", 8),
    ("CONNECTION_NONE", 0), ("CONNECTION_TCP", 1), ("CONNECTION_UDP", 2),
    ("PROXY_TYPE_NONE", 0), ("PROXY_TYPE_HTTP", 1), ("PROXY_TYPE_SOCKS5", 2),
    ("MESSAGE_TYPE_NORMAL", 0), ("MESSAGE_TYPE_ACTION", 1),
    ("SAVEDATA_TYPE_NONE", 0), ("SAVEDATA_TYPE_TOX_SAVE", 1), ("SAVEDATA_TYPE_SECRET_KEY", 2),
    ("USER_STATUS_NONE", 0), ("USER_STATUS_AWAY", 1), ("USER_STATUS_BUSY", 2),
    ("FILE_KIND_DATA", 0), ("FILE_KIND_AVATAR", 1),
    ("FILE_CONTROL_RESUME", 0), ("FILE_CONTROL_PAUSE", 1), ("FILE_CONTROL_CANCEL", 2),
    ("CONFERENCE_TYPE_TEXT", 0), ("CONFERENCE_TYPE_AV", 1),
    ("LOG_LEVEL_TRACE", 0), ("LOG_LEVEL_DEBUG", 1), ("LOG_LEVEL_INFO", 2), ("LOG_LEVEL_WARNING", 3),
    ("LOG_LEVEL_ERROR", 4),
    # The new group chats': the same with every toxcore, also one without groups.
    ("GROUP_MAX_TOPIC_LENGTH", 512), ("GROUP_MAX_PART_LENGTH", 128), ("GROUP_MAX_MESSAGE_LENGTH", 1372),
    ("GROUP_MAX_CUSTOM_LOSSY_PACKET_LENGTH", 1373), ("GROUP_MAX_CUSTOM_LOSSLESS_PACKET_LENGTH", 1373),
    ("GROUP_MAX_GROUP_NAME_LENGTH", 48), ("GROUP_MAX_PASSWORD_SIZE", 32), ("GROUP_CHAT_ID_SIZE", 32),
    ("GROUP_PEER_PUBLIC_KEY_SIZE", 32),
    ("GROUP_PRIVACY_STATE_PUBLIC", 0), ("GROUP_PRIVACY_STATE_PRIVATE", 1),
    ("GROUP_TOPIC_LOCK_ENABLED", 0), ("GROUP_TOPIC_LOCK_DISABLED", 1),
    ("GROUP_VOICE_STATE_ALL", 0), ("GROUP_VOICE_STATE_MODERATOR", 1), ("GROUP_VOICE_STATE_FOUNDER", 2),
    ("GROUP_ROLE_FOUNDER", 0), ("GROUP_ROLE_MODERATOR", 1), ("GROUP_ROLE_USER", 2), ("GROUP_ROLE_OBSERVER", 3),
    ("GROUP_EXIT_TYPE_QUIT", 0), ("GROUP_EXIT_TYPE_TIMEOUT", 1), ("GROUP_EXIT_TYPE_DISCONNECTED", 2),
    ("GROUP_EXIT_TYPE_SELF_DISCONNECTED", 3), ("GROUP_EXIT_TYPE_KICK", 4), ("GROUP_EXIT_TYPE_SYNC_ERROR", 5),
    ("GROUP_JOIN_FAIL_PEER_LIMIT", 0), ("GROUP_JOIN_FAIL_INVALID_PASSWORD", 1), ("GROUP_JOIN_FAIL_UNKNOWN", 2),
    ("GROUP_MOD_EVENT_KICK", 0), ("GROUP_MOD_EVENT_OBSERVER", 1), ("GROUP_MOD_EVENT_USER", 2),
    ("GROUP_MOD_EVENT_MODERATOR", 3),
]

TOXAV_CONSTANTS = [
    ("FRIEND_CALL_STATE_ERROR", 1), ("FRIEND_CALL_STATE_FINISHED", 2), ("FRIEND_CALL_STATE_SENDING_A", 4),
    ("FRIEND_CALL_STATE_SENDING_V", 8), ("FRIEND_CALL_STATE_ACCEPTING_A", 16),
    ("FRIEND_CALL_STATE_ACCEPTING_V", 32),
    ("CALL_CONTROL_RESUME", 0), ("CALL_CONTROL_PAUSE", 1), ("CALL_CONTROL_CANCEL", 2),
    ("CALL_CONTROL_MUTE_AUDIO", 3), ("CALL_CONTROL_UNMUTE_AUDIO", 4), ("CALL_CONTROL_HIDE_VIDEO", 5),
    ("CALL_CONTROL_SHOW_VIDEO", 6),
]

TOX_METHODS = """
on_log on_self_connection_status on_friend_request on_friend_message on_friend_name
on_friend_status_message on_friend_status on_friend_typing on_friend_read_receipt
on_friend_connection_status on_conference_invite on_conference_message on_conference_peer_name
on_conference_peer_list_changed on_file_recv on_file_recv_control on_file_recv_chunk
on_file_chunk_request self_get_address friend_add friend_add_norequest friend_by_public_key
friend_get_public_key friend_delete friend_get_connection_status friend_exists friend_send_message
self_set_name self_get_name self_get_name_size friend_get_name friend_get_name_size
self_set_status_message self_set_status friend_get_status_message_size friend_get_status_message
self_get_status_message self_get_status_message_size friend_get_status self_get_status
friend_get_last_online self_set_typing friend_get_typing self_get_friend_list_size
self_get_friend_list conference_get_title conference_set_title conference_get_type conference_new
conference_delete conference_peer_get_name conference_invite conference_join conference_send_message
conference_peer_count conference_get_chatlist_size conference_peer_number_is_ours
conference_get_chatlist file_send file_control file_send_chunk file_seek file_get_file_id
self_get_nospam self_set_nospam self_get_keys bootstrap add_tcp_relay self_get_connection_status
kill iteration_interval iterate get_savedata_size get_savedata
on_friend_lossy_packet on_friend_lossless_packet on_conference_title on_conference_connected
friend_send_lossy_packet friend_send_lossless_packet conference_get_id conference_by_id
conference_peer_get_public_key conference_offline_peer_count conference_offline_peer_get_name
conference_offline_peer_get_public_key conference_offline_peer_get_last_active conference_set_max_offline
self_get_udp_port self_get_tcp_port self_get_dht_id
group_new group_join group_is_connected group_disconnect group_reconnect group_leave group_self_set_name
group_self_get_name group_self_set_status group_self_get_status group_self_get_role group_self_get_peer_id
group_self_get_public_key group_peer_get_name group_peer_get_status group_peer_get_role
group_peer_get_connection_status group_peer_get_public_key group_set_topic group_get_topic group_get_name
group_get_chat_id group_by_id group_get_number_groups group_get_privacy_state group_get_voice_state
group_get_topic_lock group_get_peer_limit group_get_password group_send_message group_send_private_message
group_send_custom_packet group_send_custom_private_packet group_invite_friend group_invite_accept
group_set_password group_set_topic_lock group_set_voice_state group_set_privacy_state group_set_peer_limit
group_set_ignore group_set_role group_kick_peer
on_group_peer_name on_group_peer_status on_group_topic on_group_privacy_state on_group_voice_state
on_group_topic_lock on_group_peer_limit on_group_password on_group_message on_group_private_message
on_group_custom_packet on_group_custom_private_packet on_group_invite on_group_peer_join on_group_peer_exit
on_group_self_join on_group_join_fail on_group_moderation
""".split()

FUNCTIONS = ["toxcore_version", "hash", "pass_encrypt", "pass_decrypt", "is_data_encrypted", "get_salt"]


def test_module_surface():
    assert drellum.__doc__ == "Python Toxcore module"
    public = [name for name in vars(drellum) if not name.startswith("__")]
    assert public == [*FUNCTIONS, "Tox", "OperationFailedError", "ToxAV", "PassKey"]
    for name in FUNCTIONS:
        assert getattr(drellum, name).__doc__.startswith(name + "("), name


def test_toxcore_version_is_the_loaded_librarys():
    import ctypes
    # The libtoxcore mapped into this process (a wheel's copy has a name of its own).
    with open("/proc/self/maps") as maps:
        paths = {fields[5] for fields in map(str.split, maps)
                 if len(fields) >= 6 and os.path.basename(fields[5]).startswith("libtoxcore")}
    assert len(paths) == 1, paths
    loaded = ctypes.CDLL(paths.pop())
    version = drellum.toxcore_version()
    assert type(version) is tuple and all(type(part) is int for part in version)
    assert version == tuple(getattr(loaded, f"tox_version_{part}")() for part in ("major", "minor", "patch"))
    assert version >= (0, 2, 18)


@pytest.mark.parametrize("data", [b"", b"abc", bytes(range(256)) * 40, bytearray(b"abc"), memoryview(b"xabcx")[1:4],
                                  array.array("h", [1, -2, 3])], ids=["empty", "abc", "10k", "bytearray",
                                                                       "memoryview-slice", "int16-array"])
def test_hash_is_sha256_of_the_bytes(data):
    digest = drellum.hash(data)
    assert type(digest) is bytes and digest == hashlib.sha256(bytes(data)).digest()


@pytest.mark.parametrize("data,error", [("abc", TypeError), (memoryview(b"abcdef")[::2], BufferError), (None, TypeError)])
def test_hash_refuses_what_is_not_contiguous_bytes(data, error):
    with pytest.raises(error):
        drellum.hash(data)


def test_operation_failed_error():
    err = drellum.OperationFailedError
    assert issubclass(err, Exception) and err.__bases__ == (Exception,)
    assert (err.__module__, err.__name__) == ("drellum", "OperationFailedError")


def test_types():
    assert (Tox.__name__, Tox.__module__, Tox.__doc__) == ("Tox", "builtins", "ToxCore object")
    assert (ToxAV.__name__, ToxAV.__doc__) == ("ToxAV", "ToxAV object")


@pytest.mark.parametrize("cls,table", [(Tox, TOX_CONSTANTS), (ToxAV, TOXAV_CONSTANTS)], ids=["Tox", "ToxAV"])
def test_constants_come_first_in_table_order(cls, table):
    names = list(vars(cls))[:len(table)]
    assert names == [name for name, _ in table]
    for name, value in table:
        assert type(getattr(cls, name)) is int and getattr(cls, name) == value


def test_constants_through_subclass_and_instance(tox):
    class Sub(Tox):
        pass
    assert Sub.USER_STATUS_BUSY == tox.USER_STATUS_BUSY == 2
    assert Tox.CONNECTION_TCP == Tox.PROXY_TYPE_HTTP == Tox.FILE_KIND_AVATAR == 1
    with pytest.raises(AttributeError):
        Tox.USERSTATUS_NONE


def test_method_table_order():
    methods = [name for name, value in vars(Tox).items()
               if callable(value) and not name.startswith("__")]
    assert methods == TOX_METHODS
    for name in TOX_METHODS:
        doc = getattr(Tox, name).__doc__
        assert doc.startswith(name + "("), name


def test_exported_symbols():
    out = subprocess.run(["nm", "-D", "--defined-only", drellum.__file__], capture_output=True, text=True,
                         check=True).stdout
    # Underscore names are the toolchain's (_init, _fini, sanitizer bookkeeping).
    names = {line.split()[-1] for line in out.splitlines()
             if line.split()[1] in "TDBR" and not line.split()[-1].startswith("_")}
    assert names == {"PyInit_drellum", "moduledef", "ToxCoreType", "ToxAVCoreType", "ToxOpError",
                     "ToxCore_install_dict", "ToxAVCore_install_dict", "bytes_to_hex_string",
                     "hex_string_to_bytes", "PyStringUnicode_AsStringAndSize"}


def test_version_is_the_distributions():
    import importlib.metadata
    import tomllib
    from pathlib import Path

    declared = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())["project"]
    assert type(drellum.__version__) is str
    assert drellum.__version__ == declared["version"] == importlib.metadata.version("drellum")


def test_project_urls_name_files_of_the_distribution():
    import importlib.metadata
    from pathlib import Path

    urls = dict(url.split(", ", 1) for url in importlib.metadata.metadata("drellum").get_all("Project-URL"))
    assert urls == {"Documentation": "README.md", "Changelog": "CHANGELOG.md"}
    root = Path(__file__).resolve().parent.parent
    assert all((root / path).is_file() for path in urls.values())
    assert drellum.__version__ in (root / "CHANGELOG.md").read_text()
