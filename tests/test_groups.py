"""The new group chats between real nodes: the session's alice, bob (friends) and carol (alice's
friend), and fresh nodes where a test restarts one. On a toxcore without group chats only the
refusal is tested."""
import re
import time

import pytest

import drellum
import localnet
from drellum import OperationFailedError, Tox
from conftest import fresh_options

VERSION = drellum.toxcore_version()
HAVE_GROUPS = VERSION >= (0, 2, 19)
needs_groups = pytest.mark.skipif(
    not HAVE_GROUPS, reason=f"group chats need toxcore 0.2.19 or later, this is {'.'.join(map(str, VERSION))} "
                            "(./run test --toxcore 0.2.22 runs these)")

GROUP_METHODS = [name for name in vars(Tox) if name.startswith("group_")]
GROUP_HANDLERS = [name for name in vars(Tox) if name.startswith("on_group_")]
PUBLIC, PRIVATE = Tox.GROUP_PRIVACY_STATE_PUBLIC, Tox.GROUP_PRIVACY_STATE_PRIVATE
NORMAL, ACTION = Tox.MESSAGE_TYPE_NORMAL, Tox.MESSAGE_TYPE_ACTION
TIMEOUT = 90  # joining a group takes a few announcement rounds; the machine is shared


def test_every_group_function_and_event_is_there():
    assert len(GROUP_METHODS) == 43 and len(GROUP_HANDLERS) == 18
    assert sorted(GROUP_HANDLERS) == sorted(localnet.GROUP_EVENTS)


@pytest.mark.skipif(HAVE_GROUPS, reason="this toxcore has group chats")
def test_without_groups_every_method_refuses(tox):
    for name in GROUP_METHODS:
        with pytest.raises(OperationFailedError, match=r"^group chats need toxcore 0\.2\.19 or later$"):
            getattr(tox, name)()
    # Also with the arguments a program on a newer toxcore would pass.
    with pytest.raises(OperationFailedError, match="^group chats need toxcore"):
        tox.group_new(PUBLIC, "room", "me")
    tox.kill()
    with pytest.raises(OperationFailedError, match=r"^toxcore object killed\.$"):
        tox.group_new(PUBLIC, "room", "me")


class Groups:
    """alice, bob and carol of the session, iterated together; the groups made by a test are
    left at its end."""

    def __init__(self, trio):
        self.trio = trio
        self.a, self.b, self.c = trio.a, trio.b, trio.c
        self.joined = []  # (node, group number)
        self.by_chat_id = set()  # those joined by chat id: their joins start again while alone

    def iterate(self):
        self.trio.iterate()

    def wait(self, pred, what, timeout=TIMEOUT):
        localnet.wait_until(pred, timeout, what, step=self.iterate, interval=0.002)

    def new(self, node, privacy, name, nick):
        number = node.group_new(privacy, name, nick)
        self.joined.append((node, number))
        return number

    def join(self, node, chat_id, nick, password=None):
        number = node.group_join(chat_id, nick, password) if password is not None else node.group_join(chat_id, nick)
        self.joined.append((node, number))
        self.by_chat_id.add((node, number))
        return number

    def joined_by(self, node, number, *others, what="the join", timeout=TIMEOUT):
        """Waits until ``node`` has joined its group ``number`` and it and each (other, their
        number) have seen each other arrive: a member sends its messages (a parting one too)
        only to the peers it has seen arrive, and toxcore raises the newcomer's self join
        before it has seen anyone. A join by chat id starts again while it has heard nothing
        (localnet.join_group). Returns node's peer id on each other (in order)."""
        seen = lambda: self.seen_by(node, number, others)
        if (node, number) in self.by_chat_id:
            localnet.join_group(node, number, seen, self.iterate, timeout, what=what)
        else:
            self.wait(seen, what, timeout)
        return self.peers_of(node, number, others)

    def joined_by_invitation(self, node, chat_id, invite, name, *others, what="the join", timeout=TIMEOUT):
        """joined_by for ``node`` joining the chat ``chat_id`` by an invitation that ``invite()``
        sends; a join that has heard no peer is left, the invitation sent again and accepted as
        ``name`` after iterate() returns (localnet.join_by_invitation). Returns node's group
        number and its peer id on each other."""
        number, _ = localnet.join_by_invitation(node, chat_id, invite, lambda n: self.seen_by(node, n, others),
                                                self.iterate, name, timeout, what=what)
        self.joined.append((node, number))
        return number, self.peers_of(node, number, others)

    def seen_by(self, node, number, others):
        """node has joined its group ``number``, and it and each (other, their number) have seen
        each other arrive."""
        if (number,) not in node.of("on_group_self_join"):
            return False
        key = node.group_self_get_public_key(number)
        return all(self.peer_by_key(other, n, key) is not None
                   and self.peer_by_key(node, number, other.group_self_get_public_key(n)) is not None
                   for other, n in others)

    def peers_of(self, node, number, others):
        key = node.group_self_get_public_key(number)
        return [self.peer_by_key(other, n, key) for other, n in others]

    @staticmethod
    def peer_by_key(node, number, key):
        for group, peer in node.of("on_group_peer_join"):
            if group == number:
                try:
                    if node.group_peer_get_public_key(number, peer) == key:
                        return peer
                except OperationFailedError:
                    pass
        return None

    def send_until(self, send, arrived, what, step=None, timeout=TIMEOUT):
        """Calls ``send()`` every 5 s until ``arrived()``: just after a join a member's connection
        may have no way to the others yet, and toxcore says "the packet failed to send" (it
        sends the message again later by itself, but not always in time)."""
        due = [0.0]

        def done():
            if time.monotonic() > due[0]:
                due[0] = time.monotonic() + 5
                try:
                    send()
                except OperationFailedError as e:
                    if "the packet failed to send" not in str(e):
                        raise
            return arrived()
        localnet.wait_until(done, timeout, what, step=step or self.iterate, interval=0.002)

    def spin(self, seconds):
        """Iterates for a while (for what must not happen)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.iterate()
            time.sleep(0.002)

    def clear(self):
        for node in (self.a, self.b, self.c):
            node.events.clear()
            node.handlers.clear()

    def leave_all(self):
        for node, number in self.joined:
            try:
                node.group_leave(number)
            except OperationFailedError:
                pass
        self.joined.clear()
        for _ in range(20):
            self.iterate()


@pytest.fixture
def groups(three):
    g = Groups(three)
    g.clear()
    yield g
    g.leave_all()


def received(node, event, group):
    return [args for args in node.of(event) if args[0] == group]


@needs_groups
def test_public_group_by_chat_id_messages_names_and_statuses(groups):
    a, b = groups.a, groups.b
    group_a = groups.new(a, PUBLIC, "lobby", "alice")
    chat_id = a.group_get_chat_id(group_a)
    assert re.fullmatch("[0-9A-F]{64}", chat_id)
    assert a.group_by_id(chat_id.lower()) == group_a
    assert (a.group_get_name(group_a), a.group_self_get_name(group_a)) == ("lobby", "alice")
    assert a.group_self_get_role(group_a) == Tox.GROUP_ROLE_FOUNDER
    assert a.group_get_privacy_state(group_a) == PUBLIC and a.group_get_password(group_a) == ""
    assert re.fullmatch("[0-9A-F]{64}", a.group_self_get_public_key(group_a))

    group_b = groups.join(b, chat_id, "bob")
    assert b.group_get_chat_id(group_b) == chat_id
    [bob_on_a] = groups.joined_by(b, group_b, (a, group_a), what="bob to join alice's public group by chat id")
    alice_on_b = groups.peer_by_key(b, group_b, a.group_self_get_public_key(group_a))
    assert b.group_get_name(group_b) == "lobby" and b.group_self_get_role(group_b) == Tox.GROUP_ROLE_USER
    assert a.group_peer_get_name(group_a, bob_on_a) == "bob"
    assert a.group_peer_get_role(group_a, bob_on_a) == Tox.GROUP_ROLE_USER
    assert a.group_peer_get_connection_status(group_a, bob_on_a) in (Tox.CONNECTION_UDP, Tox.CONNECTION_TCP)
    assert b.group_peer_get_role(group_b, alice_on_b) == Tox.GROUP_ROLE_FOUNDER

    # Messages to the group and private ones, both ways; the peer's bytes that are not UTF-8
    # arrive as lone surrogates and encode back to the same bytes.
    message_id = a.group_send_message(group_a, NORMAL, "hello, lobby \u2603")
    raw = b"caf\xc3\xa9 \xff\xfe not utf-8"
    b.group_send_message(group_b, ACTION, raw)
    a.group_send_private_message(group_a, bob_on_a, NORMAL, "psst, bob")
    b.group_send_private_message(group_b, alice_on_b, ACTION, b"psst, alice")
    groups.wait(lambda: received(b, "on_group_message", group_b) and received(a, "on_group_message", group_a)
                and received(b, "on_group_private_message", group_b)
                and received(a, "on_group_private_message", group_a), "the four messages")
    assert received(b, "on_group_message", group_b) == [(group_b, alice_on_b, NORMAL, "hello, lobby \u2603",
                                                         message_id)]
    [(_, peer, kind, text, _)] = received(a, "on_group_message", group_a)
    assert (peer, kind, text.encode("utf-8", "surrogateescape")) == (bob_on_a, ACTION, raw)
    assert received(b, "on_group_private_message", group_b)[0][1:4] == (alice_on_b, NORMAL, "psst, bob")
    assert received(a, "on_group_private_message", group_a)[0][1:4] == (bob_on_a, ACTION, "psst, alice")

    # Names and statuses.
    b.group_self_set_name(group_b, "Bobby \u00e9")
    b.group_self_set_status(group_b, Tox.USER_STATUS_AWAY)
    groups.wait(lambda: received(a, "on_group_peer_name", group_a) and received(a, "on_group_peer_status", group_a),
                "bob's new name and status")
    assert received(a, "on_group_peer_name", group_a)[-1] == (group_a, bob_on_a, "Bobby \u00e9")
    assert received(a, "on_group_peer_status", group_a)[-1] == (group_a, bob_on_a, Tox.USER_STATUS_AWAY)
    assert a.group_peer_get_name(group_a, bob_on_a) == b.group_self_get_name(group_b) == "Bobby \u00e9"
    assert a.group_peer_get_status(group_a, bob_on_a) == b.group_self_get_status(group_b) == Tox.USER_STATUS_AWAY


@needs_groups
def test_password_wrong_and_right(groups):
    a, b, c = groups.a, groups.b, groups.c
    group_a = groups.new(a, PUBLIC, "locked", "alice")
    a.group_set_password(group_a, "s3cret")
    assert a.group_get_password(group_a) == "s3cret"
    chat_id = a.group_get_chat_id(group_a)
    group_c = groups.join(c, chat_id, "carol", "wrong")
    group_b = groups.join(b, chat_id, "bob", b"s3cret")
    groups.wait(lambda: (group_c, Tox.GROUP_JOIN_FAIL_INVALID_PASSWORD) in c.of("on_group_join_fail"),
                "carol's join with a wrong password to fail")
    assert (group_c,) not in c.of("on_group_self_join")
    groups.joined_by(b, group_b, (a, group_a), what="bob to join with the right password")
    assert b.group_get_password(group_b) == "s3cret"
    # A new password reaches the members; None removes it.
    a.group_set_password(group_a, "changed")
    groups.wait(lambda: (group_b, "changed") in b.of("on_group_password"), "bob to see the new password")
    a.group_set_password(group_a, None)
    groups.wait(lambda: (group_b, "") in b.of("on_group_password"), "bob to see the password removed")
    with pytest.raises(OperationFailedError, match="password is longer than 32 bytes") as e:
        a.group_set_password(group_a, "x" * 33)
    assert e.value.code == 3


@needs_groups
def test_private_group_by_invitation(groups):
    a, b = groups.a, groups.b
    group_a = groups.new(a, PRIVATE, "secret room", "alice")
    assert a.group_get_privacy_state(group_a) == PRIVATE
    invite_bob = lambda: a.group_invite_friend(group_a, groups.trio.a_friend)
    invite_bob()
    groups.wait(lambda: b.of("on_group_invite"), "bob to get alice's invitation")
    [(friend, invite, name)] = b.of("on_group_invite")
    assert (friend, name, type(invite)) == (groups.trio.b_friend, "secret room", bytes)
    with pytest.raises(OperationFailedError, match="no such friend"):
        b.group_invite_accept(12345, invite, "bob")
    group_b = b.group_invite_accept(friend, bytearray(invite), "bob")
    groups.joined.append((b, group_b))
    group_b, [bob_on_a] = groups.joined_by_invitation(b, a.group_get_chat_id(group_a), invite_bob, "bob", (a, group_a),
                                                      what="bob to join by the invitation", timeout=2 * TIMEOUT)
    assert b.group_get_chat_id(group_b) == a.group_get_chat_id(group_a)
    b.group_send_message(group_b, NORMAL, "thanks for the invite")
    groups.wait(lambda: received(a, "on_group_message", group_a), "bob's message")
    assert received(a, "on_group_message", group_a)[0][1:4] == (bob_on_a, NORMAL, "thanks for the invite")
    with pytest.raises(OperationFailedError, match="no such friend") as e:
        a.group_invite_friend(group_a, 999)
    assert e.value.code == 2


@needs_groups
def test_groups_added_from_an_invitation_handler(groups):
    """An invitation comes from a friend's packet, outside any group: accepting it and founding a
    group work at once there. A group's own events refuse them."""
    a, b = groups.a, groups.b
    group_a = groups.new(a, PRIVATE, "invite only", "alice")
    accepted, founded, made = [], [], {}

    def on_invite(friend, invite, name):
        if not accepted:
            accepted.append(b.group_invite_accept(friend, invite, "bob"))
            founded.append(b.group_new(PUBLIC, "bob's own", "bob"))
            groups.joined.extend([(b, accepted[0]), (b, founded[0])])

    def on_message(group, peer, type_, text, message_id):
        for method, args in (("group_new", (PUBLIC, "from a message", "bob")),
                             ("group_join", (a.group_get_chat_id(group_a), "bob"))):
            try:
                getattr(b, method)(*args)
            except OperationFailedError as e:
                made[method] = str(e)

    b.handlers["on_group_invite"] = on_invite
    invite = lambda: a.group_invite_friend(group_a, groups.trio.a_friend)
    invite()
    groups.wait(lambda: accepted, "bob to get alice's invitation")
    assert accepted[0] != founded[0]
    assert b.group_get_name(founded[0]) == "bob's own"
    assert b.group_self_get_role(founded[0]) == Tox.GROUP_ROLE_FOUNDER
    # Accepted at once in the handler, toxcore 0.2.22 may lose the new peer for good (README, What
    # toxcore does): such a join is left, and the invitation sent again and accepted after
    # iterate() returns.
    group_b, _ = groups.joined_by_invitation(b, a.group_get_chat_id(group_a), invite, "bob", (a, group_a),
                                             what="bob to join by the invitation", timeout=2 * TIMEOUT)
    assert group_b != founded[0]
    assert b.group_get_number_groups() == 2  # toxcore counts a joined group once it has its state
    b.handlers["on_group_message"] = on_message
    # The message only triggers the handler: sent again every 5 s, as a first message to a member
    # that has just joined was seen never to arrive on loaded runs of 0.2.22.
    groups.send_until(lambda: a.group_send_message(group_a, NORMAL, "welcome"), lambda: "group_join" in made,
                      "bob's handler of alice's message")
    for method in ("group_new", "group_join"):
        assert made[method] == (f"{method}() cannot be called from on_group_message: toxcore still uses its group "
                                "list until the handler returns; call it after iterate() returns")
    assert b.group_get_number_groups() == 2


@needs_groups
def test_topic_lock_roles_voice_and_kick(groups):
    a, b, c = groups.a, groups.b, groups.c
    group_a = groups.new(a, PUBLIC, "moderated", "alice")
    chat_id = a.group_get_chat_id(group_a)
    group_b, group_c = groups.join(b, chat_id, "bob"), groups.join(c, chat_id, "carol")
    [bob_on_a] = groups.joined_by(b, group_b, (a, group_a), what="bob to join")
    [carol_on_a, carol_on_b] = groups.joined_by(c, group_c, (a, group_a), (b, group_b), what="carol to join")
    alice_on_c = groups.peer_by_key(c, group_c, a.group_self_get_public_key(group_a))

    # Topic, and its lock (on by default: founder and moderators only).
    a.group_set_topic(group_a, "welcome \u2603")
    groups.wait(lambda: (group_c, alice_on_c, "welcome \u2603") in c.of("on_group_topic"), "carol to see the topic")
    assert c.group_get_topic(group_c) == "welcome \u2603"
    assert a.group_get_topic_lock(group_a) == Tox.GROUP_TOPIC_LOCK_ENABLED
    with pytest.raises(OperationFailedError, match="not permitted") as e:
        c.group_set_topic(group_c, "carol's topic")
    assert e.value.code == 3
    a.group_set_topic_lock(group_a, Tox.GROUP_TOPIC_LOCK_DISABLED)
    groups.wait(lambda: (group_c, Tox.GROUP_TOPIC_LOCK_DISABLED) in c.of("on_group_topic_lock"),
                "carol to see the topic unlocked")
    c.group_set_topic(group_c, "carol's topic")
    groups.wait(lambda: (group_a, carol_on_a, "carol's topic") in a.of("on_group_topic"), "alice to see carol's topic")

    # Roles: bob moderator (by the founder), carol observer (by the moderator), who may not speak.
    a.group_set_role(group_a, bob_on_a, Tox.GROUP_ROLE_MODERATOR)
    groups.wait(lambda: b.group_self_get_role(group_b) == Tox.GROUP_ROLE_MODERATOR
                and any(m[2:] == (groups.peer_by_key(c, group_c, b.group_self_get_public_key(group_b)),
                                  Tox.GROUP_MOD_EVENT_MODERATOR) for m in received(c, "on_group_moderation", group_c)),
                "bob to be moderator, and carol to see it")
    b.group_set_role(group_b, carol_on_b, Tox.GROUP_ROLE_OBSERVER)
    groups.wait(lambda: c.group_self_get_role(group_c) == Tox.GROUP_ROLE_OBSERVER, "carol to be an observer")
    groups.wait(lambda: a.group_peer_get_role(group_a, carol_on_a) == Tox.GROUP_ROLE_OBSERVER,
                "alice to see carol observer")
    with pytest.raises(OperationFailedError, match="not permitted") as e:
        c.group_send_message(group_c, NORMAL, "may I?")
    assert e.value.code == 5
    with pytest.raises(OperationFailedError, match="not permitted"):
        c.group_kick_peer(group_c, alice_on_c)
    with pytest.raises(ValueError, match="the role must be from 0 to 3, not 7"):
        a.group_set_role(group_a, bob_on_a, 7)
    b.group_set_role(group_b, carol_on_b, Tox.GROUP_ROLE_USER)
    groups.wait(lambda: c.group_self_get_role(group_c) == Tox.GROUP_ROLE_USER, "carol to be a user again")

    # Voice state: moderators only; then everyone again.
    a.group_set_voice_state(group_a, Tox.GROUP_VOICE_STATE_MODERATOR)
    groups.wait(lambda: (group_c, Tox.GROUP_VOICE_STATE_MODERATOR) in c.of("on_group_voice_state"),
                "carol to see the voice state")
    with pytest.raises(OperationFailedError, match="not permitted"):
        c.group_send_message(group_c, NORMAL, "may I now?")
    b.group_send_message(group_b, NORMAL, "moderators may")
    groups.wait(lambda: any(m[3] == "moderators may" for m in received(c, "on_group_message", group_c)),
                "carol to hear the moderator")
    a.group_set_voice_state(group_a, Tox.GROUP_VOICE_STATE_ALL)
    groups.wait(lambda: c.group_get_voice_state(group_c) == Tox.GROUP_VOICE_STATE_ALL, "everyone to speak again")

    # Peer limit and privacy state reach the members.
    a.group_set_peer_limit(group_a, 20)
    groups.wait(lambda: (group_b, 20) in b.of("on_group_peer_limit"), "bob to see the peer limit")
    assert b.group_get_peer_limit(group_b) == 20
    with pytest.raises(OperationFailedError, match="not permitted"):
        b.group_set_peer_limit(group_b, 5)

    # The moderator kicks carol: the others see her go, kicked; she sees it done to her.
    b.group_kick_peer(group_b, carol_on_b)
    groups.wait(lambda: any(e[1:3] == (carol_on_a, Tox.GROUP_EXIT_TYPE_KICK) for e in
                            received(a, "on_group_peer_exit", group_a)), "alice to see carol kicked")
    groups.wait(lambda: any(m[3] == Tox.GROUP_MOD_EVENT_KICK for m in received(c, "on_group_moderation", group_c)),
                "carol to learn she was kicked")
    with pytest.raises(OperationFailedError, match="no such peer"):
        a.group_peer_get_name(group_a, carol_on_a)


@needs_groups
def test_custom_packets_ignore_and_bad_arguments(groups):
    a, b = groups.a, groups.b
    group_a = groups.new(a, PUBLIC, "packets", "alice")
    group_b = groups.join(b, a.group_get_chat_id(group_a), "bob")
    [bob_on_a] = groups.joined_by(b, group_b, (a, group_a), what="bob to join")
    alice_on_b = groups.peer_by_key(b, group_b, a.group_self_get_public_key(group_a))
    a.group_send_custom_packet(group_a, True, b"\x00lossless to all")
    b.group_send_custom_private_packet(group_b, alice_on_b, True, bytearray(b"\xfflossless to alice"))
    groups.wait(lambda: received(b, "on_group_custom_packet", group_b)
                and received(a, "on_group_custom_private_packet", group_a), "both lossless packets")
    assert received(b, "on_group_custom_packet", group_b) == [(group_b, alice_on_b, b"\x00lossless to all")]
    assert received(a, "on_group_custom_private_packet", group_a) == [(group_a, bob_on_a, b"\xfflossless to alice")]
    # Lossy ones may drop: sent until one arrives.
    groups.wait(lambda: a.group_send_custom_private_packet(group_a, bob_on_a, False, memoryview(b"lossy"))
                or any(p[2] == b"lossy" for p in received(b, "on_group_custom_private_packet", group_b)),
                "a lossy private packet")
    for call, match, code in [
        (lambda: a.group_send_custom_packet(group_a, True, b""), "the packet is empty", 3),
        (lambda: a.group_send_custom_packet(group_a, True, bytes(1374)), "longer than 1373 bytes", 2),
        (lambda: a.group_send_custom_private_packet(group_a, 4242, True, b"x"), "no such peer", 4),
        (lambda: a.group_send_message(group_a, NORMAL, "x" * 1373), "longer than 1372 bytes", 2),
        (lambda: a.group_send_message(group_a, 9, "x"), "bad message type", 4),
        (lambda: a.group_send_message(group_a + 100, NORMAL, "x"), "no such group", 1),
        (lambda: a.group_set_ignore(group_a, a.group_self_get_peer_id(group_a), True), "cannot ignore itself", 3),
        (lambda: a.group_by_id("00" * 32), "no group with that chat id", 2),
        (lambda: a.group_get_topic(group_a + 100), "no such group", 1),
    ]:
        with pytest.raises(OperationFailedError, match=match) as e:
            call()
        assert e.value.code == code, match
    with pytest.raises(OperationFailedError, match="chat id must be at least 64 hexadecimal characters"):
        a.group_join("ABCD", "me")
    for call, match in [(lambda: a.group_self_set_status(group_a, 3), "the status must be from 0 to 2, not 3"),
                        (lambda: a.group_set_voice_state(group_a, -1), "the voice state must be from 0 to 2, not -1"),
                        (lambda: a.group_set_peer_limit(group_a, 65536), "the peer limit must be from 0 to 65535")]:
        with pytest.raises(ValueError, match=match):
            call()
    # Ignored: bob's messages no longer reach alice (given time to arrive), and do once no longer ignored.
    a.group_set_ignore(group_a, bob_on_a, True)
    b.group_send_message(group_b, NORMAL, "ignored")
    groups.spin(3)
    assert received(a, "on_group_message", group_a) == []
    a.group_set_ignore(group_a, bob_on_a, False)
    b.group_send_message(group_b, NORMAL, "heard")
    groups.wait(lambda: any(m[3] == "heard" for m in received(a, "on_group_message", group_a)), "the later message")
    assert [m[3] for m in received(a, "on_group_message", group_a)] == ["heard"]


@needs_groups
def test_disconnect_reconnect_and_leave(groups):
    a, b = groups.a, groups.b
    group_a = groups.new(a, PUBLIC, "revolving door", "alice")
    group_b = groups.join(b, a.group_get_chat_id(group_a), "bob")
    [bob_on_a] = groups.joined_by(b, group_b, (a, group_a), what="bob to join")
    b.group_disconnect(group_b)
    groups.wait(lambda: any(e[1] == bob_on_a for e in received(a, "on_group_peer_exit", group_a)),
                "alice to see bob disconnect")
    assert b.group_is_connected(group_b) is False and b.group_get_chat_id(group_b) == a.group_get_chat_id(group_a)
    with pytest.raises(OperationFailedError, match="already disconnected"):
        b.group_disconnect(group_b)
    a.events.clear()
    b.events.clear()
    # Alice's and bob's events in the order they came.
    order = []
    a.handlers["on_group_peer_join"] = lambda group, peer: order.append(("alice saw a join", peer))
    a.handlers["on_group_peer_exit"] = lambda group, peer, *rest: order.append(("alice saw an exit", peer))
    b.handlers["on_group_self_join"] = lambda group: order.append(("bob joined", None)) if group == group_b else None
    b.group_reconnect(group_b)

    def back():
        """Alice has seen bob arrive after his self join, on the connection he synced on, and not
        seen him go since; his peer id on alice."""
        if ("bob joined", None) not in order:
            return None
        since = order[len(order) - order[::-1].index(("bob joined", None)):]
        if groups.peer_by_key(b, group_b, a.group_self_get_public_key(group_a)) is None:
            return None  # nor has he seen her
        return since[-1][1] if since and since[-1][0] == "alice saw a join" else None
    settle = {}

    def settled():
        """back(), once messages sent 3 s or more after alice's last join or exit event have
        reached alice from bob and bob from alice. Alice sends her handshake request again every
        3 s until bob answers, the later copies over the TCP relay too, and one may reach bob
        after their connection has synced: toxcore then starts bob's side of the handshake over,
        waiting for her packets to be numbered from the start while hers go on, and nothing
        passes until one times the other out and alice lets him in again. A parting message
        sent meanwhile is not sent at all."""
        peer = back()
        if peer is None:
            settle.clear()
            return None
        now = time.monotonic()
        if settle.get("events") != len(order):  # the wait starts again with each join or exit
            settle.update(peer=peer, events=len(order), due=now + 3, marks=None)
        heard = (len(received(a, "on_group_message", group_a)), len(received(b, "on_group_message", group_b)))
        if now >= settle["due"]:
            if settle["marks"] is None:
                settle["marks"] = heard
            settle["due"] = now + 5
            for node, group, text in ((b, group_b, "still here"), (a, group_a, "welcome back")):
                try:
                    node.group_send_message(group, NORMAL, text)
                except OperationFailedError as e:
                    if "the packet failed to send" not in str(e):
                        raise
        marks = settle["marks"]
        return peer if marks is not None and heard[0] > marks[0] and heard[1] > marks[1] else None
    # toxcore lets bob back in once alice has timed out his old connection: about a minute, and a
    # minute more when a late handshake request stalls the new one. Alice may see a first
    # connection of his arrive meanwhile that never syncs and ends as a time-out: a parting
    # message sent before alice has seen him arrive again reaches no one.
    localnet.join_group(b, group_b, settled, groups.iterate, 360,
                        what="bob to be back, with messages crossing both ways")
    bob_again = settle["peer"]
    assert received(a, "on_group_message", group_a)[-1][1:4] == (bob_again, NORMAL, "still here")
    assert received(b, "on_group_message", group_b)[-1][3] == "welcome back"
    assert b.group_is_connected(group_b) is True
    count = b.group_get_number_groups()
    b.group_leave(group_b, "bye \u2603")

    def quits():
        return [e for e in received(a, "on_group_peer_exit", group_a) if e[2] == Tox.GROUP_EXIT_TYPE_QUIT]
    groups.wait(quits, "alice to see bob leave")
    [parting] = quits()
    assert parting == (group_a, bob_again, Tox.GROUP_EXIT_TYPE_QUIT, "bob", "bye \u2603")
    assert all(e[2] == Tox.GROUP_EXIT_TYPE_TIMEOUT for e in received(a, "on_group_peer_exit", group_a) if e != parting)
    groups.wait(lambda: b.group_get_number_groups() == count - 1, "bob's group to be gone")
    with pytest.raises(OperationFailedError, match="no such group"):
        b.group_get_chat_id(group_b)
    with pytest.raises(OperationFailedError, match="parting message is longer than 128 bytes"):
        a.group_leave(group_a, "x" * 129)


@needs_groups
def test_back_in_its_groups_after_a_restart(groups, network):
    a = groups.a
    group_a = groups.new(a, PUBLIC, "persistent", "alice")
    chat_id = a.group_get_chat_id(group_a)
    dave = network.node("dave")
    step = lambda: (groups.iterate(), dave.iterate())
    group_d = dave.group_join(chat_id, "dave")
    localnet.join_group(dave, group_d, lambda: (group_d,) in dave.of("on_group_self_join"), step, TIMEOUT,
                        what="dave to join")
    key = dave.group_self_get_public_key(group_d)
    saved = dave.get_savedata()
    dave.kill()
    a.events.clear()
    again = network.node("dave again", savedata_data=saved)
    # The group is back from the save data at once, before any rejoin.
    group = again.group_by_id(chat_id)
    assert again.group_get_chat_id(group) == chat_id and again.group_get_number_groups() == 1
    assert (again.group_get_name(group), again.group_self_get_name(group)) == ("persistent", "dave")
    assert again.group_self_get_public_key(group) == key
    if VERSION < (0, 2, 21):
        again.kill()
        pytest.skip("toxcore 0.2.20 lets a member restarted from its save data rejoin only for moments: the "
                    "others see it join and time it out again, for minutes")
    step = lambda: (groups.iterate(), again.iterate())
    # alice lets it back in once she has timed its old connection out: about a minute, as in the
    # reconnect test; meanwhile it may have synced with her, unseen.
    localnet.join_group(again, group, lambda: (group,) in again.of("on_group_self_join")
                        and groups.peer_by_key(a, group_a, key) is not None, step, 240,
                        what="the restarted node to be back in its group")
    dave_on_a = groups.peer_by_key(a, group_a, key)
    groups.send_until(lambda: again.group_send_message(group, NORMAL, "back again"),
                      lambda: received(a, "on_group_message", group_a), "the restarted node's message", step)
    groups.send_until(lambda: a.group_send_message(group_a, NORMAL, "welcome back"),
                      lambda: again.of("on_group_message"), "a message to the restarted node", step)
    assert received(a, "on_group_message", group_a)[0][1:4] == (dave_on_a, NORMAL, "back again")
    assert again.of("on_group_message")[0][3] == "welcome back"
    again.kill()


@needs_groups
def test_group_events_reach_a_subclass_without_those_handlers(network):
    """A plain Tox subclass without on_group_* handlers: the defaults run, nothing breaks."""
    class Plain(Tox):
        pass

    plain = Plain(fresh_options())
    try:
        number = plain.group_new(PUBLIC, "alone", "me")
        plain.group_set_topic(number, "only me")
        for _ in range(50):
            plain.iterate()
        assert plain.group_get_topic(number) == "only me" and Plain.on_group_topic(plain, 0, 0, "x") is None
    finally:
        plain.kill()


@needs_groups
@pytest.mark.parametrize("persistence, kept", [(None, 1), (True, 1), (False, 0)], ids=["default", "on", "off"])
def test_groups_kept_in_the_save_data_unless_turned_off(persistence, kept):
    def options(**kw):
        opts = fresh_options(**kw)
        if persistence is not None:
            opts.experimental_groups_persistence = persistence
        return opts

    first = Tox(options())
    try:
        number = first.group_new(PRIVATE, "kept?", "me")
        chat_id, saved = first.group_get_chat_id(number), first.get_savedata()
    finally:
        first.kill()
    again = Tox(options(savedata_data=saved))
    try:
        assert again.group_get_number_groups() == kept
        if kept:
            assert again.group_get_name(again.group_by_id(chat_id)) == "kept?"
    finally:
        again.kill()
