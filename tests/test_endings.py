"""Ending or adding things from inside a handler: each (event, method) case of the table runs in
its own child process (tests/ending_case.py), all at once, with two fresh nodes that are friends
and in the call, conference or transfer the event needs. Ending methods are deferred until the
call that ran the handler is done; methods that add a friend or a conference work at once, or
are refused where toxcore still holds pointers into that array (see the README's table)."""
from pathlib import Path

import pytest

import children
from conftest import PORTS

CASES = {
    "audio_frame": ["call_cancel", "friend_delete", "kill", "drop_av", "gc", "system_exit", "drop_all"],
    "video_frame": ["call_cancel", "kill", "drop_av", "system_exit"],
    "call": ["call_cancel", "friend_delete", "kill", "drop_av", "drop_all"],
    "call_state": ["call_cancel", "friend_delete", "kill"],
    "call_ended_by_friend_delete": ["call_cancel", "drop_av", "drop_all"],
    "group_audio": ["conference_delete", "av_disable", "friend_delete", "kill", "drop_av", "gc", "system_exit",
                    "drop_all"],
    "friend_message": ["friend_delete", "kill", "drop_all"],
    "conference_message": ["conference_delete", "friend_delete", "kill"],
    "peer_list_changed": ["conference_delete", "kill"],
    "file_recv": ["file_cancel", "friend_delete", "kill"],
    "file_recv_chunk": ["file_cancel", "friend_delete", "kill"],
    "file_chunk_request": ["file_cancel", "friend_delete", "kill"],
}
# Methods that add something, by event.
GROWING = {
    "friend_request": ["friend_add_norequest", "friend_add", "conference_new"],
    "friend_message": ["friend_add_norequest", "friend_add", "conference_new", "file_send", "call", "delete_readd"],
    "conference_invite": ["conference_join", "conference_new", "friend_add_norequest"],
    "friend_connection_status": ["friend_add_norequest", "conference_new"],
    "conference_title": ["conference_new", "friend_add_norequest"],
    "conference_peer_name": ["conference_new"],
    "conference_message": ["conference_new", "friend_add_norequest", "file_send", "call"],
    "peer_list_changed": ["conference_new", "friend_add_norequest"],
    "group_audio": ["conference_new", "friend_add_norequest"],
    "file_recv": ["conference_new", "file_send"],
    "file_recv_chunk": ["friend_add_norequest", "file_send"],
    "file_chunk_request": ["friend_add_norequest", "file_send"],
    "call": ["friend_add_norequest", "conference_new", "call"],
    "call_state": ["conference_new", "call"],
    "audio_frame": ["friend_add_norequest", "conference_new", "file_send", "call", "delete_readd"],
}
HANDLER = {"audio_frame": "on_audio_receive_frame", "video_frame": "on_video_receive_frame", "call": "on_call",
           "call_state": "on_call_state", "group_audio": "on_join_av_groupchat",
           "peer_list_changed": "on_conference_peer_list_changed"}
# Where toxcore keeps no pointer into its friend arrays across the handler, and where it keeps one
# into its conference array.
FRIENDS_GROW_IN = {"on_friend_request", "on_self_connection_status", "on_audio_receive_frame",
                   "on_video_receive_frame"}
CONFERENCES_FIXED_IN = {"on_conference_message", "on_conference_title", "on_conference_peer_name",
                        "on_conference_peer_list_changed", "on_conference_connected", "on_add_av_groupchat",
                        "on_join_av_groupchat", "on_log"}


def expected(event, method):
    """'refused' or 'allowed' for a growing method in the handler of `event`."""
    handler = HANDLER.get(event, f"on_{event}")
    if method == "delete_readd":
        return "refused"  # by the growth rule, or because the deletion still waits
    if method in ("friend_add", "friend_add_norequest"):
        return "allowed" if handler in FRIENDS_GROW_IN else "refused"
    if method in ("conference_new", "conference_join"):
        return "refused" if handler in CONFERENCES_FIXED_IN else "allowed"
    return "allowed"


TABLE = [(event, method) for table in (CASES, GROWING) for event, methods in table.items() for method in methods]
SCRIPT = Path(__file__).resolve().parent / "ending_case.py"
TIMEOUT = 420  # for the whole table


@pytest.fixture(scope="module")
def outcomes(bootstrapd, tmp_path_factory):
    """Starts every case at once; each reports its result and keeps its nodes running until
    all have (nodes that vanish slow the others' onion down). Their (exit code, output) by case."""
    def args(case):
        event, method = case
        return event, method, "--expect", expected(event, method) if method in GROWING.get(event, ()) else "allowed"

    return children.run(SCRIPT, TABLE, bootstrapd=bootstrapd, ports=PORTS, ports_each=8, args=args,
                        logs=tmp_path_factory.mktemp("endings"), timeout=TIMEOUT, linger=True)


@pytest.mark.parametrize("event, method", TABLE, ids=[f"{e}-{m}" for e, m in TABLE])
def test_ending_from_a_handler(outcomes, event, method):
    code, output = outcomes[event, method]
    assert code == 0, f"{event} x {method}: exit {code}\n{output[-4000:]}"
