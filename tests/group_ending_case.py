"""One case of the group event x method table, run as a child process by test_group_endings.py
so that a crash fails only its own case.

Two fresh nodes join the bootstrap node given on the command line; a founds a public group and
b joins it by its chat id. The event arrives at b, whose handler runs the method once: an ending
(group_leave of that group, or kill), or a growth (group_new, or group_join of a chat id that
no one is in: two groups between the same two peers at once are slow to form), which would
reallocate the array of groups that toxcore still reads after the handler.
The case then checks that the ending took effect after the iterate (b out of the group and a
seeing it go, or b killed), or that the growth was refused with its message, works once the
iterate has returned, and the first group still carries a's messages. Exit status 0 when it
did; a failed check prints its reason and exits 1; nodes that could not get online or into the
group in time exit 2. b's join starts again while it has heard nothing (localnet.join_group).
"""
from __future__ import annotations

import sys
import time

from children import NOT_SET_UP, Failed, SetUpFailed, check, enter, linger, parser, result  # first: it finds localnet
import localnet
from localnet import Options, wait_until

from drellum import OperationFailedError, Tox

KILLED = "toxcore object killed."
TIMEOUT = 120
JOIN_TIMEOUT = 60  # b's join, started again every 15 s while it has heard nothing

# What a does to raise each event at b (after b has joined; None: the join raises it).
TRIGGERS = {
    "self_join": None,
    "peer_join": None,
    "message": lambda a, g, peer: a.group_send_message(g, Tox.MESSAGE_TYPE_NORMAL, "end it"),
    "private_message": lambda a, g, peer: a.group_send_private_message(g, peer, Tox.MESSAGE_TYPE_NORMAL, "end it"),
    "custom_packet": lambda a, g, peer: a.group_send_custom_packet(g, True, b"end it"),
    "custom_private_packet": lambda a, g, peer: a.group_send_custom_private_packet(g, peer, True, b"end it"),
    "topic": lambda a, g, peer: a.group_set_topic(g, "end it"),
    "peer_name": lambda a, g, peer: a.group_self_set_name(g, "renamed"),
    "peer_status": lambda a, g, peer: a.group_self_set_status(g, Tox.USER_STATUS_BUSY),
    "moderation": lambda a, g, peer: a.group_set_role(g, peer, Tox.GROUP_ROLE_OBSERVER),
    "password": lambda a, g, peer: a.group_set_password(g, "pw"),
    "voice_state": lambda a, g, peer: a.group_set_voice_state(g, Tox.GROUP_VOICE_STATE_MODERATOR),
    "topic_lock": lambda a, g, peer: a.group_set_topic_lock(g, Tox.GROUP_TOPIC_LOCK_DISABLED),
    "peer_limit": lambda a, g, peer: a.group_set_peer_limit(g, 30),
}
GROWTHS = ("group_new", "group_join")
METHODS = ("group_leave", "kill", *GROWTHS)


def run(args, kept):
    """The case; `kept` gets its step function, which iterates its nodes."""
    a = localnet.Node(Options.on_port(args.ports[0]), "a")
    b = localnet.Node(Options.on_port(args.ports[1]), "b")
    for node in (a, b):
        enter(node, args)
    alive = {"b": True}
    outcome = {}
    start = time.monotonic()
    entered = [start]

    def step():
        # Many cases start at once: a node the bootstrap node answered too early stays alone
        # unless it asks again.
        if time.monotonic() - entered[0] > 5:
            entered[0] = time.monotonic()
            # A kill from b's handler has ended b once that iterate returned, before b's next
            # iterate raises (which the case checks).
            killed = not alive["b"] or args.method == "kill" and outcome
            for node in (a,) if killed else (a, b):
                if node.self_get_connection_status() == Tox.CONNECTION_NONE:
                    enter(node, args)
        a.iterate()
        if alive["b"]:
            try:
                b.iterate()
            except OperationFailedError as e:
                check(str(e) == KILLED, f"b.iterate raised {e}")
                alive["b"] = False

    kept.append(step)

    def wait(pred, what):
        wait_until(pred, TIMEOUT, what, step=step, interval=0.002)

    def set_up(pred, what, join=None):
        """A wait before the case proper: its time-out is the network's, not the case's. With
        `join`, b's group, b's join starts again while it has heard nothing."""
        restarts = 0
        try:
            if join is None:
                wait(pred, what)
            else:
                restarts = localnet.join_group(b, join, pred, step, JOIN_TIMEOUT, what=what)
        except localnet.WaitTimeout as e:
            names = {Tox.CONNECTION_NONE: "offline", Tox.CONNECTION_TCP: "TCP", Tox.CONNECTION_UDP: "UDP"}
            raise SetUpFailed(f"{e} (a {names[a.self_get_connection_status()]}, "
                              f"b {names[b.self_get_connection_status()]})") from None
        again = f", the join started again {restarts} times" if restarts else ""
        print(f"{what}: after {time.monotonic() - start:.1f} s{again}", flush=True)

    # Both on the DHT first: a group founded before that announces itself late.
    set_up(lambda: all(node.self_get_connection_status() != Tox.CONNECTION_NONE for node in (a, b)),
           "both nodes to be online")
    group_a = a.group_new(Tox.GROUP_PRIVACY_STATE_PUBLIC, "endings", "alice")
    # A real chat id that no one is in any more.
    second = a.group_new(Tox.GROUP_PRIVACY_STATE_PUBLIC, "second", "alice")
    second_id = a.group_get_chat_id(second)
    a.group_leave(second)
    armed = {"on": TRIGGERS[args.event] is None}

    def grow():
        if args.method == "group_new":
            return b.group_new(Tox.GROUP_PRIVACY_STATE_PRIVATE, "grown", "bob")
        return b.group_join(second_id, "bob")

    def handler(group, *rest):
        if not armed["on"] or outcome:
            return
        outcome["group"] = group
        if args.method == "group_leave":
            outcome["result"] = b.group_leave(group, "leaving from a handler")
            # Deferred: the group is still there for the rest of this iterate.
            outcome["still there"] = b.group_get_chat_id(group) == chat_id
        elif args.method in GROWTHS:
            try:
                outcome["new"] = grow()
            except OperationFailedError as e:
                outcome["refused"] = str(e)
            outcome["still there"] = b.group_get_chat_id(group) == chat_id
        else:
            outcome["result"] = b.kill()
            outcome["still there"] = b.group_get_chat_id(group) == chat_id

    b.handlers[f"on_group_{args.event}"] = handler
    chat_id = a.group_get_chat_id(group_a)
    group_b = b.group_join(chat_id, "bob")
    trigger = TRIGGERS[args.event]
    if trigger is not None:
        set_up(lambda: (group_b,) in b.of("on_group_self_join") and a.of("on_group_peer_join"), "b to join",
               join=group_b)
        key = b.group_self_get_public_key(group_b)
        [bob] = [p for g, p in a.of("on_group_peer_join") if a.group_peer_get_public_key(g, p) == key]
        armed["on"] = True
        trigger(a, group_a, bob)
        wait(lambda: outcome, f"b's on_group_{args.event}")
    else:
        # The join raises the event: until toxcore has raised it at all, the case has not begun.
        set_up(lambda: b.of(f"on_group_{args.event}"), f"b's on_group_{args.event} (the join)", join=group_b)
        check(outcome, f"b's on_group_{args.event} came without running its handler")
    check(outcome.get("result") is None, f"{args.method} returned {outcome.get('result')!r}")
    check(outcome["still there"], "the group was gone inside the handler")
    if args.method in GROWTHS:
        check(outcome.get("refused") == f"{args.method}() cannot be called from on_group_{args.event}: toxcore "
              "still uses its group list until the handler returns; call it after iterate() returns",
              f"{args.method} from the handler: {outcome}")
        check(b.group_get_number_groups() == 1, "b counts a group the refusal made")
        new = grow()
        check(new != group_b, f"b's groups: {new}, {group_b}")
        if args.method == "group_new":
            check(b.group_get_name(new) == "grown" and b.group_self_get_role(new) == Tox.GROUP_ROLE_FOUNDER,
                  "the new group is not b's own")
            check(b.group_get_number_groups() == 2, f"b counts {b.group_get_number_groups()} groups")
        else:
            # Being joined; toxcore counts it once it has its state, which no one has to give.
            check(b.group_get_chat_id(new) == second_id, "b joins another group")
        # The first group still carries a's messages to b.
        wait(lambda: (group_b,) in b.of("on_group_self_join") and a.of("on_group_peer_join"), "b to be in the group")
        key = b.group_self_get_public_key(group_b)
        [bob] = [p for g, p in a.of("on_group_peer_join") if g == group_a and a.group_peer_get_public_key(g, p) == key]
        a.group_send_private_message(group_a, bob, Tox.MESSAGE_TYPE_NORMAL, "still here")
        wait(lambda: any(g == group_b and text == "still here" for g, _, _, text, _ in b.of("on_group_private_message")),
             "b to get a's message in the first group")
    elif args.method == "group_leave":
        def gone():
            try:
                b.group_get_chat_id(outcome["group"])
            except OperationFailedError as e:
                check(str(e).startswith("failed to get the group's chat id: no such group"), str(e))
                return True
            return False
        wait(gone, "b's group to be gone")
        check(b.group_get_number_groups() == 0, "b still counts a group")
        if args.event != "self_join" or a.of("on_group_peer_join"):
            wait(lambda: a.of("on_group_peer_exit"), "a to see b leave")
    else:
        wait(lambda: not alive["b"], "b to be killed")
        try:
            b.group_get_number_groups()
            raise Failed("b still works after kill")
        except OperationFailedError as e:
            check(str(e) == KILLED, str(e))
        end = time.monotonic() + 2
        while time.monotonic() < end:
            step()


def main():
    command = parser(__doc__)
    command.add_argument("event", choices=sorted(TRIGGERS))
    command.add_argument("method", choices=METHODS)
    args = command.parse_args()
    kept = []
    status = result(lambda: run(args, kept))
    if status != NOT_SET_UP:  # that one ends now, to be run again on fresh nodes
        # The other cases' onion packets still pass through these nodes: they stay until all have reported.
        linger(lambda: [step() for step in kept])
    return status


if __name__ == "__main__":
    sys.exit(main())
