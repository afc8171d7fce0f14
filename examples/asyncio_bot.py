#!/usr/bin/env python3
"""asyncio bot: a Tox and a ToxAV driven from an asyncio loop.

Each object is iterated by a task of its own, on the interval it asks for. Handlers only hand
work to coroutines (a queue of messages, a streaming task per call); the coroutines await other
work and send. Replies are composed in a worker thread (asyncio.to_thread), which calls into the
Tox directly: a call from another thread waits its turn while the loop's thread is inside the
object. Video frames are encoded in a worker thread too, without the interpreter lock, so the
loop's other coroutines keep running meanwhile (a call into the same Tox waits for the frame).

Message it "ping" (it answers "pong") or anything else (it answers with your name and text);
call it and it streams a moving gradient and silence back. A handler that raises is logged with
its traceback, and the loop goes on.

    python examples/asyncio_bot.py --node HOST PORT KEY
"""
from __future__ import annotations

import argparse
import asyncio
import logging
import signal

import botkit
from drellum import OperationFailedError, Tox, ToxAV

RATE, FRAME_MS = 48000, 20
SAMPLES = RATE * FRAME_MS // 1000
WIDTH, HEIGHT, FPS = 320, 240, 15
AUDIO_KBPS, VIDEO_KBPS = 48, 1500
SILENCE = bytes(SAMPLES * 2)
log = logging.getLogger("asyncio_bot")


# A WIDTH x HEIGHT RGB frame, red across and green down; each sent frame shifts it along.
GRADIENT = b"".join(bytes((x * 255 // WIDTH, y * 255 // HEIGHT, 128)) for y in range(HEIGHT) for x in range(WIDTH))


class Bot(Tox):
    on_log = botkit.on_log

    def __init__(self, options: botkit.Options) -> None:
        super().__init__(options)
        self.inbox: asyncio.Queue[tuple[int, str]] = asyncio.Queue()

    def on_friend_request(self, public_key: str, message: str, /) -> None:
        botkit.say(f"friend {self.friend_add_norequest(public_key)} added")

    def on_friend_connection_status(self, friend_number: int, status: bool, /) -> None:
        botkit.say(f"friend {friend_number} {'online' if status else 'offline'}")

    def on_friend_message(self, friend_number: int, kind: int, message: str, /) -> None:
        self.inbox.put_nowait((friend_number, message))  # answered by reply_to_messages

    def compose(self, friend_number: int, text: str) -> str:
        """Runs in a worker thread: its calls into the Tox wait while the loop's thread uses it."""
        return f"hello {self.friend_get_name(friend_number) or 'stranger'}, you said: {text}"

    async def reply_to_messages(self) -> None:
        while True:
            friend, text = await self.inbox.get()
            reply = "pong" if text == "ping" else await asyncio.to_thread(self.compose, friend, text)
            self.friend_send_message(friend, Tox.MESSAGE_TYPE_NORMAL, reply)
            botkit.say(f"replied to friend {friend}: {reply}")


class Calls(ToxAV):
    """Answers every call and streams to it from a task; ToxAV delivers all these events."""

    def __init__(self, tox: Tox) -> None:
        super().__init__(tox)
        self.streams: dict[int, asyncio.Task[None]] = {}

    def on_call(self, friend_number: int, audio_enabled: int, video_enabled: int, /) -> None:
        self.answer(friend_number, AUDIO_KBPS, VIDEO_KBPS)
        botkit.say(f"answered friend {friend_number}")
        self.streams[friend_number] = asyncio.get_running_loop().create_task(self.stream(friend_number))

    def on_call_state(self, friend_number: int, state: int, /) -> None:
        if state & (ToxAV.FRIEND_CALL_STATE_FINISHED | ToxAV.FRIEND_CALL_STATE_ERROR):
            task = self.streams.pop(friend_number, None)
            if task is not None:
                task.cancel()
            botkit.say(f"call with friend {friend_number} ended")

    def on_audio_bit_rate(self, friend_number: int, audio_bit_rate: int, /) -> None:
        self.audio_set_bit_rate(friend_number, audio_bit_rate)

    def on_video_bit_rate(self, friend_number: int, video_bit_rate: int, /) -> None:
        self.video_set_bit_rate(friend_number, video_bit_rate)

    def on_audio_receive_frame(self, friend_number: int, pcm: bytes, sample_count: int, channels: int,
                               sampling_rate: int, /) -> None:
        pass

    def on_video_receive_frame(self, friend_number: int, width: int, height: int, rgb: bytes, /) -> None:
        pass

    async def stream(self, friend_number: int) -> None:
        """20 ms audio frames and FPS video frames on the loop's clock, until the call ends."""
        loop = asyncio.get_running_loop()
        start, audio_frames, frames = loop.time(), 0, 0
        try:
            while True:
                now = loop.time() - start
                while audio_frames * FRAME_MS / 1000 <= now:
                    self.audio_send_frame(friend_number, SILENCE, SAMPLES, 1, RATE)
                    audio_frames += 1
                if frames / FPS <= now:
                    shift = frames * 4 % WIDTH * 3
                    frame = GRADIENT[shift:] + GRADIENT[:shift]
                    # Conversion and encoding release the interpreter lock: the loop runs on.
                    await asyncio.to_thread(self.video_send_frame, friend_number, WIDTH, HEIGHT, frame)
                    frames += 1
                    if frames % FPS == 0:
                        botkit.say(f"sent {frames} frames to friend {friend_number}")
                due = min(audio_frames * FRAME_MS / 1000, frames / FPS)
                await asyncio.sleep(max(0.0, due - (loop.time() - start)))
        except OperationFailedError as e:  # the call ended between two frames
            botkit.say(f"stream to friend {friend_number} stopped: {e}")


async def iterate(node: Tox | ToxAV) -> None:
    """One object's loop: iterate, then sleep as long as it asks. A handler's exception is logged
    and the loop goes on (the events after it were delivered all the same): one bad message must
    not end the task and with it every later event."""
    while True:
        try:
            node.iterate()
        except Exception:
            log.exception("a handler of %s raised", type(node).__name__)
        await asyncio.sleep(node.iteration_interval() / 1000)


async def stay_joined(rejoin: botkit.Rejoin) -> None:
    """Bootstraps again while the bot is offline (botkit.Rejoin), looking once a second."""
    while True:
        rejoin()
        await asyncio.sleep(1)


async def main(args: argparse.Namespace) -> None:
    profile = botkit.Profile.from_args(args)
    bot = Bot(profile.options(args))
    calls = Calls(bot)
    if args.name:
        bot.self_set_name(args.name)
    nodes, relays = botkit.nodes_of(args)
    botkit.bootstrap(bot, nodes, relays)
    rejoin = botkit.Rejoin(bot, nodes, relays, every=args.rejoin)
    botkit.say(f"address {bot.self_get_address()}")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    tasks = [loop.create_task(c) for c in (iterate(bot), iterate(calls), bot.reply_to_messages(),
                                                     stay_joined(rejoin))]
    try:
        await asyncio.wait_for(stop.wait(), args.seconds)
    except asyncio.TimeoutError:
        pass
    finally:
        for task in [*tasks, *calls.streams.values()]:
            task.cancel()
        await asyncio.gather(*tasks, *calls.streams.values(), return_exceptions=True)
        profile.save(bot)
        bot.kill()
    botkit.say("stopped")


if __name__ == "__main__":
    arguments = botkit.parser(__doc__).parse_args()
    botkit.start_logging(arguments)
    asyncio.run(main(arguments))
