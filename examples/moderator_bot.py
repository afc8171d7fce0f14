#!/usr/bin/env python3
"""Moderator bot on the new group chats (toxcore 0.2.19 or later): founds a group or joins one by
its chat id, keeps its groups in its profile across restarts, answers commands and moderates.

    python examples/moderator_bot.py --profile mod.tox --create "Lobby" --node HOST PORT KEY
    python examples/moderator_bot.py --profile mod.tox --join CHAT_ID [--password PW] --node HOST PORT KEY

Commands in a group: !help, !topic TEXT (the bot sets the topic), !mod (makes the sender a
moderator, in a group the bot founded), !peers. A message containing a word given with --ban
gets its sender kicked, where the bot may. Friends who message the bot are invited to its
groups.
"""
from __future__ import annotations

import argparse

import botkit
from drellum import OperationFailedError, Tox

HELP = "commands: !help, !topic TEXT, !mod, !peers"


class ModeratorBot(botkit.Bot):
    def __init__(self, profile: botkit.Profile, args: argparse.Namespace) -> None:
        super().__init__(profile, args)
        self.args = args
        self.name = args.name or "moderator"
        self.banned = [word.lower() for word in args.ban]
        self.groups: set[int] = set()  # the groups we are in, from on_group_self_join
        self.peers: dict[int, set[int]] = {}  # group -> peer ids seen there
        self.invitations: list[tuple[int, bytes, str]] = []  # (friend, invite data, group name)
        self.started = False

    def start(self) -> None:
        """Found or join the group asked for, unless the profile already holds it (toxcore
        restores a profile's groups by itself, rejoining them once online)."""
        if self.args.create and not self.restored:
            number = self.group_new(Tox.GROUP_PRIVACY_STATE_PUBLIC, self.args.create, self.name)
            botkit.say(f"group {number} created: {self.group_get_chat_id(number)}")
            self.profile.save(self)
        elif self.args.join:
            try:
                number = self.group_by_id(self.args.join)
                botkit.say(f"group {number} restored from the profile")
            except OperationFailedError:
                number = self.group_join(self.args.join, self.name, self.args.password)
                botkit.say(f"joining group {number}")

    @property
    def restored(self) -> bool:
        return self.group_get_number_groups() > 0

    def on_group_self_join(self, group_number: int, /) -> None:
        self.groups.add(group_number)
        botkit.say(f"group {group_number} joined: {self.group_get_chat_id(group_number)} "
                   f"({self.group_get_name(group_number)!r})")
        self.profile.save(self)

    def on_group_join_fail(self, group_number: int, fail_type: int, /) -> None:
        botkit.say(f"group {group_number}: join failed ({fail_type})")

    def on_group_peer_join(self, group_number: int, peer_id: int, /) -> None:
        self.peers.setdefault(group_number, set()).add(peer_id)
        botkit.say(f"group {group_number}: peer {peer_id} joined")

    def on_group_peer_exit(self, group_number: int, peer_id: int, exit_type: int, name: str, part_message: str,
                           /) -> None:
        self.peers.get(group_number, set()).discard(peer_id)
        botkit.say(f"group {group_number}: {name} left ({exit_type})")

    def on_group_moderation(self, group_number: int, source_peer_id: int, target_peer_id: int, mod_type: int,
                            /) -> None:
        botkit.say(f"group {group_number}: moderation {mod_type} of peer {target_peer_id}")

    def on_group_message(self, group_number: int, peer_id: int, type: int, message: str, message_id: int,
                         /) -> None:
        name = self.group_peer_get_name(group_number, peer_id)
        botkit.say(f"group {group_number}: {name}: {message}")
        if any(word in message.lower() for word in self.banned):
            self.kick(group_number, peer_id, name)
            return
        command, _, rest = message.partition(" ")
        reply = self.command(group_number, peer_id, name, command, rest)
        if reply:
            self.group_send_message(group_number, Tox.MESSAGE_TYPE_NORMAL, reply)

    def command(self, group: int, peer: int, name: str, command: str, rest: str) -> str | None:
        if command == "!help":
            return HELP
        if command == "!peers":
            names = sorted(self.group_peer_get_name(group, p) for p in self.peers.get(group, ()))
            return f"{len(names)} peers here: {', '.join(names)}"
        try:
            if command == "!topic" and rest:
                self.group_set_topic(group, rest)
                return f"topic set by {name}"
            if command == "!mod":
                self.group_set_role(group, peer, Tox.GROUP_ROLE_MODERATOR)
                return f"{name} is a moderator now"
        except OperationFailedError as e:
            return f"cannot: {e}"
        return None

    def kick(self, group: int, peer: int, name: str) -> None:
        try:
            self.group_kick_peer(group, peer)
            botkit.say(f"group {group}: kicked {name}")
        except OperationFailedError as e:
            botkit.say(f"group {group}: cannot kick {name}: {e}")

    def on_group_private_message(self, group_number: int, peer_id: int, type: int, message: str, message_id: int,
                                 /) -> None:
        self.group_send_private_message(group_number, peer_id, Tox.MESSAGE_TYPE_NORMAL, HELP)

    def on_friend_message(self, friend_number: int, type: int, message: str, /) -> None:
        for group in sorted(self.groups):
            self.group_invite_friend(group, friend_number)
            botkit.say(f"invited friend {friend_number} to group {group}")

    def on_group_invite(self, friend_number: int, invite_data: bytes, group_name: str, /) -> None:
        # Accepted once iterate() has returned: a join accepted inside this handler starts its
        # first handshake before the inviter has told it where to reach them.
        self.invitations.append((friend_number, invite_data, group_name))

    def accept_invitations(self) -> None:
        for friend_number, invite_data, group_name in self.invitations:
            try:
                number = self.group_invite_accept(friend_number, invite_data, self.name)
            except OperationFailedError as e:
                botkit.say(f"cannot accept friend {friend_number}'s invitation to {group_name!r}: {e}")
            else:
                botkit.say(f"accepted friend {friend_number}'s invitation to {group_name!r} as group {number}")
        self.invitations.clear()


def main() -> None:
    parser = botkit.parser(__doc__)
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--create", metavar="NAME", help="found a public group of this name (once: it is kept)")
    what.add_argument("--join", metavar="CHAT_ID", help="join the group with this chat id (64 hex digits)")
    parser.add_argument("--password", help="the password of the group to join")
    parser.add_argument("--ban", action="append", default=[], metavar="WORD",
                        help="kick whoever says this word (repeatable)")
    args = parser.parse_args()

    profile = botkit.Profile.from_args(args)
    bot = ModeratorBot(profile, args)
    bot.start()
    botkit.serve(bot, args, profile, every=bot.accept_invitations)


if __name__ == "__main__":
    main()
