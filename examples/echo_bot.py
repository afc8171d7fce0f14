#!/usr/bin/env python3
"""Echo bot: accepts every friend request and conference invitation, and sends each message back,
to its sender or into its conference.

    BOT_PASSPHRASE=... python examples/echo_bot.py --profile echo.tox --node HOST PORT KEY

With a passphrase (in $BOT_PASSPHRASE or a --passphrase-file) the profile stays encrypted. After a
restart the bot finds its conferences again by id: their numbers may have changed.
"""
from __future__ import annotations

import botkit
import drellum


class EchoBot(drellum.Tox):
    def __init__(self, profile: botkit.Profile, options: botkit.Options) -> None:
        super().__init__(options)
        self.profile = profile
        # Records about conferences are kept by id, which survives restarts.
        self.conferences = botkit.conferences(self)

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        friend = self.friend_add_norequest(public_key)
        botkit.say(f"friend {friend} added: {public_key} ({message!r})")
        self.profile.save(self)

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        botkit.say(f"friend {friend_number} {'online' if status else 'offline'}")

    def on_friend_message(self, friend_number: int, type: int, message: str, /) -> None:
        botkit.say(f"friend {friend_number}: {message}")
        self.friend_send_message(friend_number, type, message)

    def on_conference_invite(self, friend_number: int, type: int, cookie: bytes, /) -> None:
        if type != drellum.Tox.CONFERENCE_TYPE_TEXT:
            return
        number = self.conference_join(friend_number, cookie)
        conference_id = self.conference_get_id(number)
        self.conferences[conference_id] = number
        botkit.say(f"conference {conference_id} joined as {number}")
        self.profile.save(self)

    def on_conference_message(self, conference_number: int, peer_number: int, type: int, message: str, /) -> None:
        if not self.conference_peer_number_is_ours(conference_number, peer_number):
            self.conference_send_message(conference_number, type, message)


def main() -> None:
    parser = botkit.parser(__doc__)
    args = parser.parse_args()

    profile = botkit.Profile.from_args(args)
    bot = EchoBot(profile, profile.options(args))
    lines = [f"friends {len(bot.self_get_friend_list())}",
             *(f"conference {conference_id} is {number}" for conference_id, number in bot.conferences.items())]
    botkit.serve(bot, args, profile, lines=lines)


if __name__ == "__main__":
    main()
