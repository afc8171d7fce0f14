#!/usr/bin/env python3
"""Group bot: keeps a conference, invites every friend who messages it, echoes what is said there.

    python examples/group_bot.py --profile group.tox --title "Lobby" --node HOST PORT KEY
"""
from __future__ import annotations

import argparse

import botkit


class GroupBot(botkit.Bot):
    on_log = botkit.on_log

    def __init__(self, profile: botkit.Profile, args: argparse.Namespace) -> None:
        super().__init__(profile, args)
        # Conferences are part of the profile: after a restart the old one is still there.
        chats = self.conference_get_chatlist()
        self.conference = chats[0] if chats else self.conference_new()
        if args.title and self.conference_get_title(self.conference) != args.title:
            self.conference_set_title(self.conference, args.title)

    def on_friend_message(self, friend_number: int, type: int, message: str, /) -> None:
        self.conference_invite(friend_number, self.conference)
        botkit.say(f"invited friend {friend_number}")

    def on_conference_peer_list_changed(self, conference_number: int, /) -> None:
        botkit.say(f"conference {conference_number}: {self.conference_peer_count(conference_number)} peers")

    def on_conference_message(self, conference_number: int, peer_number: int, type: int, message: str, /) -> None:
        # Our own messages come back too: echoing those would never end.
        if self.conference_peer_number_is_ours(conference_number, peer_number):
            return
        name = self.conference_peer_get_name(conference_number, peer_number) or f"peer {peer_number}"
        botkit.say(f"conference {conference_number}: {name}: {message}")
        self.conference_send_message(conference_number, type, f"{name} said: {message}")


def main() -> None:
    parser = botkit.parser(__doc__)
    parser.add_argument("--title", help="conference title")
    args = parser.parse_args()
    botkit.start_logging(args)

    profile = botkit.Profile.from_args(args)
    bot = GroupBot(profile, args)
    botkit.serve(bot, args, profile, lines=[f"conference {bot.conference}: {bot.conference_get_title(bot.conference)!r}"])


if __name__ == "__main__":
    main()
