#!/usr/bin/env python3
"""File bot: sends the files of a directory on request and keeps the files friends send it.

Message it "list" for the files it offers and "get NAME" for one of them.

    python examples/file_bot.py --share ./public --inbox ./received --node HOST PORT KEY
"""
from __future__ import annotations

import argparse
import secrets
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

from rich.console import Console
from rich.progress import BarColumn, DownloadColumn, Progress, TaskID, TextColumn, TransferSpeedColumn

import botkit
from drellum import Tox


@dataclass
class Transfer:
    name: str
    file: BinaryIO
    size: int
    task: TaskID
    path: Path | None = None  # where a received file goes once it is complete


class FileBot(botkit.Bot):
    on_log = botkit.on_log

    def __init__(self, profile: botkit.Profile, args: argparse.Namespace, progress: Progress) -> None:
        super().__init__(profile, args)
        self.share: Path = args.share
        self.inbox: Path = args.inbox
        self.progress = progress
        self.sending: dict[tuple[int, int], Transfer] = {}
        self.receiving: dict[tuple[int, int], Transfer] = {}

    def reply(self, friend_number: int, text: str) -> None:
        botkit.send_long(self, friend_number, Tox.MESSAGE_TYPE_NORMAL, text)  # a long list takes several

    def on_friend_message(self, friend_number: int, type: int, message: str, /) -> None:
        command, _, name = message.strip().partition(" ")
        if command == "list":
            self.reply(friend_number, " ".join(sorted(p.name for p in self.share.iterdir() if p.is_file())) or "(none)")
        elif command == "get":
            path = self.share / name
            if Path(name).name != name or not path.is_file():
                self.reply(friend_number, f"no file {name!r}")
                return
            self.send(friend_number, path)
        else:
            self.reply(friend_number, 'say "list", or "get NAME"')

    def send(self, friend_number: int, path: Path) -> None:
        size = path.stat().st_size
        # A file id is 32 bytes; a random one names this transfer (for resuming it later).
        number = self.file_send(friend_number, Tox.FILE_KIND_DATA, size, secrets.token_bytes(32), path.name)
        task = self.progress.add_task(f"to {friend_number}: {path.name}", total=size)
        self.sending[friend_number, number] = Transfer(path.name, path.open("rb"), size, task)

    def on_file_chunk_request(self, friend_number: int, file_number: int, position: int, length: int, /) -> None:
        transfer = self.sending.get((friend_number, file_number))
        if transfer is None:
            return
        if length == 0:  # the friend has it all
            self.finish(self.sending, friend_number, file_number)
            botkit.say(f"sent {transfer.name} to friend {friend_number}")
            return
        transfer.file.seek(position)
        self.file_send_chunk(friend_number, file_number, position, transfer.file.read(length))
        self.progress.update(transfer.task, completed=position + length)

    def on_file_recv(self, friend_number: int, file_number: int, kind: int, file_size: int, filename: str, /) -> None:
        if kind != Tox.FILE_KIND_DATA:  # avatars are not kept
            self.file_control(friend_number, file_number, Tox.FILE_CONTROL_CANCEL)
            return
        name = Path(filename).name or "unnamed"
        path = self.inbox / name
        for n in range(1, 1000):
            if not path.exists():
                break
            path = self.inbox / f"{Path(name).stem}.{n}{Path(name).suffix}"
        part = path.with_name(path.name + ".part")
        task = self.progress.add_task(f"from {friend_number}: {name}", total=file_size)
        self.receiving[friend_number, file_number] = Transfer(name, part.open("wb"), file_size, task, path)
        self.file_control(friend_number, file_number, Tox.FILE_CONTROL_RESUME)

    def on_file_recv_chunk(self, friend_number: int, file_number: int, position: int, data: bytes | None, /) -> None:
        transfer = self.receiving.get((friend_number, file_number))
        if transfer is None:
            return
        if not data:  # the end of the file
            self.finish(self.receiving, friend_number, file_number)
            assert transfer.path is not None
            Path(transfer.file.name).replace(transfer.path)
            botkit.say(f"received {transfer.path.name} ({transfer.size} bytes) from friend {friend_number}")
            return
        transfer.file.seek(position)
        transfer.file.write(data)
        self.progress.update(transfer.task, completed=position + len(data))

    def on_file_recv_control(self, friend_number: int, file_number: int, control: int, /) -> None:
        if control != Tox.FILE_CONTROL_CANCEL:
            return
        for transfers in (self.sending, self.receiving):
            transfer = self.finish(transfers, friend_number, file_number)
            if transfer is not None:
                botkit.say(f"friend {friend_number} cancelled {transfer.name}")
                if transfers is self.receiving:
                    Path(transfer.file.name).unlink()

    def finish(self, transfers: dict[tuple[int, int], Transfer], friend_number: int,
               file_number: int) -> Transfer | None:
        transfer = transfers.pop((friend_number, file_number), None)
        if transfer is not None:
            transfer.file.close()
            self.progress.remove_task(transfer.task)
        return transfer


def main() -> None:
    parser = botkit.parser(__doc__)
    parser.add_argument("--share", type=Path, default=Path("."), help="directory of the files to send (default: .)")
    parser.add_argument("--inbox", type=Path, default=Path("received"), help="directory for received files")
    args = parser.parse_args()
    botkit.start_logging(args)
    args.inbox.mkdir(parents=True, exist_ok=True)

    columns = (TextColumn("{task.description}"), BarColumn(), DownloadColumn(), TransferSpeedColumn())
    # The bars go to stderr, so that stdout keeps one plain line per event.
    with Progress(*columns, console=Console(stderr=True)) as progress:
        profile = botkit.Profile.from_args(args)
        botkit.serve(FileBot(profile, args, progress), args, profile)


if __name__ == "__main__":
    main()
