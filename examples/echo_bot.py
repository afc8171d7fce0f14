#!/usr/bin/env python3
"""Echo bot: accepts every friend request and sends each message back to its sender.

    python examples/echo_bot.py --profile echo.tox --node HOST PORT KEY
"""
from __future__ import annotations

import argparse

import botkit
import drellum


class EchoBot(drellum.Tox):
    def __init__(self, options: botkit.Options, args: argparse.Namespace) -> None:
        super().__init__(options)
        self.args = args

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        friend = self.friend_add_norequest(public_key)
        botkit.say(f"friend {friend} added: {public_key} ({message!r})")
        botkit.save_profile(self, self.args.profile)

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        botkit.say(f"friend {friend_number} {'online' if status else 'offline'}")

    def on_friend_message(self, friend_number: int, type: int, message: str, /) -> None:
        botkit.say(f"friend {friend_number}: {message}")
        self.friend_send_message(friend_number, type, message)


def main() -> None:
    parser = botkit.parser(__doc__)
    args = parser.parse_args()

    bot = EchoBot(botkit.options_from(args), args)
    botkit.serve(bot, args, lines=[f"friends {len(bot.self_get_friend_list())}"])


if __name__ == "__main__":
    main()
