#!/usr/bin/env python3
"""AV bot: answers every call, sends colour bars and a 440 Hz tone, saves received frames as PNG;
joins every conference it is invited to, text or AV.

    python examples/av_bot.py --frames ./frames --keep 20 --node HOST PORT KEY
"""
from __future__ import annotations

import argparse
import math
import time
from array import array
from pathlib import Path

from PIL import Image

import botkit
from drellum import Tox, ToxAV

RATE, CHANNELS, FRAME_MS = 48000, 1, 20  # one audio frame: 20 ms of 48 kHz mono
SAMPLES = RATE * FRAME_MS // 1000
WIDTH, HEIGHT, FPS = 160, 120, 10
AUDIO_KBPS, VIDEO_KBPS = 48, 1000
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def tone(frequency: float = 440.0, volume: float = 0.3) -> bytes:
    """One second of a sine as signed 16-bit samples (native order, as toxav takes them)."""
    return array("h", (int(volume * 32767 * math.sin(2 * math.pi * frequency * n / RATE))
                       for n in range(RATE))).tobytes()


def colour_bars(shift: int) -> bytes:
    """A WIDTH x HEIGHT RGB frame of eight vertical bars, moved ``shift`` pixels to the left."""
    row = b"".join(bytes(BARS[(x * len(BARS)) // WIDTH]) for x in range(WIDTH))
    shift = shift % WIDTH * 3
    return (row[shift:] + row[:shift]) * HEIGHT


class Bot(Tox):
    on_log = botkit.on_log
    calls: ToxAV | None = None  # set once the ToxAV exists: AV conferences are joined through it

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        botkit.say(f"friend {self.friend_add_norequest(public_key)} added")

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        botkit.say(f"friend {friend_number} {'online' if status else 'offline'}")

    def on_conference_invite(self, friend_number: int, type: int, cookie: bytes, /) -> None:
        number = botkit.join_conference(self, friend_number, type, cookie, self.calls)
        kind = "AV" if self.conference_get_type(number) == Tox.CONFERENCE_TYPE_AV else "text"
        botkit.say(f"joined {kind} conference {self.conference_get_id(number)} as {number}")


class Calls(ToxAV):
    """ToxAV has no handlers of its own: these are all the events it delivers to one-to-one calls."""

    def __init__(self, tox: Tox, frames: Path, keep: int) -> None:
        super().__init__(tox)
        self.frames, self.keep, self.saved = frames, keep, 0
        self.calls: dict[int, tuple[bool, bool]] = {}  # friend -> (send audio, send video)
        self.pcm = tone()
        self.next_audio = self.next_video = 0.0
        self.sent_audio = self.sent_video = 0

    def on_call(self, friend_number: int, audio_enabled: int, video_enabled: int, /) -> None:
        self.answer(friend_number, AUDIO_KBPS, VIDEO_KBPS)
        self.calls[friend_number] = (bool(audio_enabled), bool(video_enabled))
        botkit.say(f"answered friend {friend_number} (audio {audio_enabled}, video {video_enabled})")

    def on_call_state(self, friend_number: int, state: int, /) -> None:
        if state & (ToxAV.FRIEND_CALL_STATE_FINISHED | ToxAV.FRIEND_CALL_STATE_ERROR):
            self.calls.pop(friend_number, None)
            botkit.say(f"call with friend {friend_number} ended")
        else:  # which of audio and video the friend accepts now
            self.calls[friend_number] = (bool(state & ToxAV.FRIEND_CALL_STATE_ACCEPTING_A),
                                         bool(state & ToxAV.FRIEND_CALL_STATE_ACCEPTING_V))

    def on_audio_bit_rate(self, friend_number: int, audio_bit_rate: int, /) -> None:
        self.audio_set_bit_rate(friend_number, audio_bit_rate)

    def on_video_bit_rate(self, friend_number: int, video_bit_rate: int, /) -> None:
        self.video_set_bit_rate(friend_number, video_bit_rate)

    def on_audio_receive_frame(self, friend_number: int, pcm: bytes, sample_count: int, channels: int,
                               sampling_rate: int, /) -> None:
        pass  # a real client plays it; see on_video_receive_frame for keeping media

    def on_video_receive_frame(self, friend_number: int, width: int, height: int, rgb: bytes, /) -> None:
        if self.saved >= self.keep:
            return
        self.saved += 1
        path = self.frames / f"friend{friend_number}-{self.saved:04}.png"
        Image.frombytes("RGB", (width, height), rgb).save(path)
        botkit.say(f"saved {path} ({width}x{height})")

    def on_add_av_groupchat(self, group_number: int, peer_number: int, pcm: bytes, samples: int, channels: int,
                            sample_rate: int, /) -> None:
        pass  # audio of conferences: a real client mixes and plays it

    def on_join_av_groupchat(self, group_number: int, peer_number: int, pcm: bytes, samples: int, channels: int,
                             sample_rate: int, /) -> None:
        pass

    def send_media(self) -> None:
        """Called once per loop turn: sends what is due, paced by the clock, not by the loop."""
        now = time.monotonic()
        if now >= self.next_audio:
            self.next_audio = max(self.next_audio + FRAME_MS / 1000, now - 0.1)
            size = SAMPLES * CHANNELS * 2
            start = self.sent_audio * size % len(self.pcm)  # a second holds whole frames and cycles
            chunk = self.pcm[start:start + size]
            self.sent_audio += 1
            for friend, (audio, _) in list(self.calls.items()):
                if audio:
                    self.audio_send_frame(friend, chunk, SAMPLES, CHANNELS, RATE)
        if now >= self.next_video:
            self.next_video = max(self.next_video + 1 / FPS, now - 0.1)
            frame = colour_bars(self.sent_video * 4)
            self.sent_video += 1
            for friend, (_, video) in list(self.calls.items()):
                if video:
                    self.video_send_frame(friend, WIDTH, HEIGHT, frame)


def main() -> None:
    parser = botkit.parser(__doc__)
    parser.add_argument("--frames", type=Path, default=Path("frames"), help="directory for received frames")
    parser.add_argument("--keep", type=int, default=20, help="how many received frames to save (default: 20)")
    args: argparse.Namespace = parser.parse_args()
    botkit.start_logging(args)
    args.frames.mkdir(parents=True, exist_ok=True)

    profile = botkit.Profile.from_args(args)
    bot = Bot(profile.options(args))
    calls = bot.calls = Calls(bot, args.frames, args.keep)
    botkit.serve(bot, args, profile, also=[calls], every=calls.send_media)


if __name__ == "__main__":
    main()
