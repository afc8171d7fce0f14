#!/usr/bin/env python3
"""Echo bot: accepts every friend request and text conference invitation, and sends each message
back, to its sender (through an outbox, so that replies outlast a dropped connection) or into its
conference. With --avatar it shows that picture to its friends; with --avatars it keeps theirs.

    BOT_PASSPHRASE=... python examples/echo_bot.py --profile echo.tox --node HOST PORT KEY

With a passphrase (in $BOT_PASSPHRASE or a --passphrase-file) the profile stays encrypted. After a
restart the bot finds its conferences again by id: their numbers may have changed.
"""
from __future__ import annotations

import argparse
from pathlib import Path

import botkit
import drellum


class EchoBot(drellum.Tox):
    on_log = botkit.on_log

    def __init__(self, profile: botkit.Profile, options: drellum.ToxOptions, args: argparse.Namespace) -> None:
        super().__init__(options)
        self.profile = profile
        # Records about conferences are kept by id, which survives restarts.
        self.conferences = botkit.conferences(self)
        self.avatars = botkit.Avatars(self, args.avatar.read_bytes() if args.avatar else b"", args.avatars)
        self.outbox = botkit.Outbox(self)

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        friend = self.friend_add_norequest(public_key)
        botkit.say(f"friend {friend} added: {public_key} ({message!r})")
        self.profile.save(self)

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        botkit.say(f"friend {friend_number} {'online' if status else 'offline'}")
        self.avatars.on_connection(friend_number, status)
        self.outbox.on_connection(friend_number, status)

    def on_friend_read_receipt(self, friend_number: int, message_id: int, /) -> None:
        self.outbox.on_read_receipt(friend_number, message_id)

    # Files: only avatars, ours out and friends' in; any other offer is declined.
    def on_file_recv(self, friend_number: int, file_number: int, kind: int, file_size: int, filename: str, /) -> None:
        if not self.avatars.on_file_recv(friend_number, file_number, kind, file_size):
            self.file_control(friend_number, file_number, drellum.Tox.FILE_CONTROL_CANCEL)

    def on_file_recv_chunk(self, friend_number: int, file_number: int, position: int, data: bytes | None, /) -> None:
        self.avatars.on_file_recv_chunk(friend_number, file_number, position, data)

    def on_file_chunk_request(self, friend_number: int, file_number: int, position: int, length: int, /) -> None:
        self.avatars.on_file_chunk_request(friend_number, file_number, position, length)

    def on_file_recv_control(self, friend_number: int, file_number: int, control: int, /) -> None:
        self.avatars.on_file_recv_control(friend_number, file_number, control)

    def on_friend_message(self, friend_number: int, type: int, message: str, /) -> None:
        botkit.say(f"friend {friend_number}: {message}")
        try:
            self.outbox.send(friend_number, type, message)
        except botkit.OutboxFull as e:
            botkit.say(f"not echoed: {e}")

    def on_conference_invite(self, friend_number: int, type: int, cookie: bytes, /) -> None:
        try:
            number = botkit.join_conference(self, friend_number, type, cookie)
        except ValueError as e:  # an AV conference: this bot has no ToxAV (av_bot.py joins those)
            botkit.say(f"conference invitation of friend {friend_number} declined: {e}")
            return
        conference_id = self.conference_get_id(number)
        self.conferences[conference_id] = number
        botkit.say(f"conference {conference_id} joined as {number}")
        self.profile.save(self)

    def on_conference_message(self, conference_number: int, peer_number: int, type: int, message: str, /) -> None:
        if not self.conference_peer_number_is_ours(conference_number, peer_number):
            self.conference_send_message(conference_number, type, message)


def main() -> None:
    parser = botkit.parser(__doc__)
    parser.add_argument("--avatar", type=Path, help="a picture to show friends as this bot's avatar")
    parser.add_argument("--avatars", type=Path, metavar="DIR", help="keep friends' avatars here, one file per key")
    args = parser.parse_args()
    botkit.start_logging(args)

    profile = botkit.Profile.from_args(args)
    bot = EchoBot(profile, profile.options(args), args)
    lines = [f"friends {len(bot.self_get_friend_list())}",
             *(f"conference {conference_id} is {number}" for conference_id, number in bot.conferences.items())]
    botkit.serve(bot, args, profile, every=bot.outbox, lines=lines)


if __name__ == "__main__":
    main()
