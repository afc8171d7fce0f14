"""An audio and video call: alice calls bob, sends a tone and a moving test pattern for a few
seconds, and the last frame sent and the last frame received are saved side by side."""
from __future__ import annotations

import math
import struct
import time
from pathlib import Path

from drellum import ToxAV

WIDTH, HEIGHT = 160, 120
SAMPLES, CHANNELS, RATE = 960, 2, 48000  # 20 ms of stereo at 48 kHz
SECONDS = 3.0
OUT = Path(__file__).resolve().parent.parent / "build" / "demo"


class Phone(ToxAV):
    def __init__(self, tox, name: str) -> None:
        self.name = name
        self.calls: list = []
        self.states: list = []
        self.audio_frames = 0
        self.video_frames = 0
        self.last_frame: tuple[int, int, bytes] | None = None
        super().__init__(tox)

    def on_call(self, friend_number: int, audio_enabled: int, video_enabled: int) -> None:
        self.calls.append((friend_number, audio_enabled, video_enabled))

    def on_call_state(self, friend_number: int, state: int) -> None:
        self.states.append(state)

    def on_audio_receive_frame(self, friend_number, pcm, sample_count, channels, sampling_rate) -> None:
        self.audio_frames += 1

    def on_video_receive_frame(self, friend_number, width, height, rgb) -> None:
        self.video_frames += 1
        self.last_frame = (width, height, rgb)


def tone(frame: int, hz: float = 440.0) -> bytes:
    start = frame * SAMPLES
    values = []
    for i in range(start, start + SAMPLES):
        sample = int(6000 * math.sin(2 * math.pi * hz * i / RATE))
        values += [sample] * CHANNELS
    return struct.pack(f"<{len(values)}h", *values)


def pattern(frame: int) -> bytes:
    """Colour bars scrolling right, with a white square moving down."""
    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
            (0, 0, 0)]
    shift = 2 * frame
    top = (3 * frame) % (HEIGHT - 20)
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            if 70 <= x < 90 and top <= y < top + 20:
                row += b"\xff\xff\xff"
            else:
                row += bytes(bars[((x + shift) * len(bars) // WIDTH) % len(bars)])
        rows.append(bytes(row))
    return b"".join(rows)


def run(demo) -> None:
    alice_av, bob_av = Phone(demo.alice, "alice"), Phone(demo.bob, "bob")
    phones = (alice_av, bob_av)
    demo.say("alice and bob each get a ToxAV; alice calls bob with audio and video")
    alice_av.call(demo.alice_friend, 48, 1500)
    demo.wait(lambda: bob_av.calls, "bob to see alice's call", extra=phones)
    _, audio, video = bob_av.calls[-1]
    demo.say(f"bob's phone rings (audio {bool(audio)}, video {bool(video)}); bob answers")
    bob_av.answer(demo.bob_friend, 48, 1500)
    demo.wait(lambda: alice_av.states, "alice to see bob answer", extra=phones)
    demo.say(f"call up: alice sees bob's call state {alice_av.states[-1]}")

    frames = int(SECONDS * 50)
    sent = b""
    start = time.monotonic()
    for n in range(frames):
        alice_av.audio_send_frame(demo.alice_friend, tone(n), SAMPLES, CHANNELS, RATE)
        if n % 2 == 0:  # 25 frames per second
            sent = pattern(n // 2)
            alice_av.video_send_frame(demo.alice_friend, WIDTH, HEIGHT, sent)
        # Keep to real time: one audio frame every 20 ms.
        while time.monotonic() < start + (n + 1) * 0.02:
            demo.iterate(*phones)
            time.sleep(0.002)
    demo.wait(lambda: bob_av.last_frame, "bob to receive video", extra=phones)
    demo.say(f"bob received {bob_av.audio_frames} audio frames (of {frames}) and {bob_av.video_frames} "
             f"video frames (of {frames // 2})")

    alice_av.call_control(demo.alice_friend, ToxAV.CALL_CONTROL_CANCEL)
    demo.wait(lambda: ToxAV.FRIEND_CALL_STATE_FINISHED in bob_av.states, "bob to see the hang-up", extra=phones)
    demo.say("alice hung up; bob saw the call finish")

    width, height, received = bob_av.last_frame
    try:
        from PIL import Image
    except ImportError:
        demo.say("Pillow is not installed: not saving the frames")
        return
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / "call-frames.png"
    image = Image.new("RGB", (WIDTH + 8 + width, max(HEIGHT, height)), (64, 64, 64))
    image.paste(Image.frombytes("RGB", (WIDTH, HEIGHT), sent), (0, 0))
    image.paste(Image.frombytes("RGB", (width, height), received), (WIDTH + 8, 0))
    image.save(path)
    demo.say(f"last frame sent (left) and last frame received (right, {width}x{height}) saved to {path}")
