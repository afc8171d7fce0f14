"""A scripted session for the memory checker: two nodes exchange messages, a file, a call with
audio and video frames, and a conference, then everything is ended and dropped."""
from __future__ import annotations

import gc
import hashlib
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import drellum  # noqa: E402
import localnet  # noqa: E402
from drellum import Tox, ToxAV  # noqa: E402
from localnet import Bootstrapd, Options, PortPool, befriend  # noqa: E402


class Phone(ToxAV):
    def __init__(self, tox):
        self.calls, self.states, self.audio, self.video = [], [], 0, 0
        super().__init__(tox)

    def on_call(self, friend, audio, video):
        self.calls.append(friend)

    def on_call_state(self, friend, state):
        self.states.append(state)

    def on_audio_bit_rate(self, *args):
        pass

    on_video_bit_rate = on_audio_bit_rate

    def on_audio_receive_frame(self, *args):
        self.audio += 1

    def on_video_receive_frame(self, *args):
        self.video += 1


def main() -> None:
    ports = PortPool()
    with Bootstrapd(ports.take(), ports.take()) as bs:
        a, b = (localnet.Node(Options.on_port(ports.take()), name) for name in ("a", "b"))
        for node in (a, b):
            bs.join(node)
        fa, fb = befriend(a, b, timeout=300)
        step = lambda: (a.iterate(), b.iterate())
        wait = lambda pred, what: localnet.wait_until(pred, 300, what, step=step)
        print("friends connected", flush=True)

        for i in range(20):
            a.friend_send_message(fa, Tox.MESSAGE_TYPE_NORMAL, f"message {i}")
        wait(lambda: len(b.of("on_friend_message")) == 20, "the messages")

        data = bytes(range(256)) * 256  # 64 KiB
        a.handlers["on_file_chunk_request"] = (
            lambda friend, file, position, length: length and a.file_send_chunk(friend, file, position,
                                                                                data[position:position + length]))
        got = bytearray()
        b.handlers["on_file_recv"] = lambda friend, file, kind, size, name: b.file_control(friend, file, 0)
        b.handlers["on_file_recv_chunk"] = lambda friend, file, position, chunk: chunk and got.extend(chunk)
        a.file_send(fa, Tox.FILE_KIND_DATA, len(data), "m" * 32, "memory.bin")
        wait(lambda: len(got) == len(data), "the file")
        assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
        print("file arrived", flush=True)

        pa, pb = Phone(a), Phone(b)
        pa.call(fa, 48, 500)
        localnet.wait_until(lambda: pb.calls, 300, "the call", step=lambda: (step(), pa.iterate(), pb.iterate()))
        pb.answer(fb, 48, 500)
        localnet.wait_until(lambda: pa.states, 300, "the answer", step=lambda: (step(), pa.iterate(), pb.iterate()))
        pcm = struct.pack("<1920h", *range(1920))
        rgb = bytes(range(96)) * (64 * 48 * 3 // 96)
        def send_frames():
            pa.audio_send_frame(fa, pcm, 960, 2, 48000)
            pa.video_send_frame(fa, 64, 48, rgb)
            for _ in range(3):
                step()
                pa.iterate()
                pb.iterate()
        localnet.wait_until(lambda: pb.audio >= 20 and pb.video >= 20, 300, "audio and video frames",
                            step=send_frames)
        pa.call_control(fa, ToxAV.CALL_CONTROL_CANCEL)
        print(f"call: {pb.audio} audio and {pb.video} video frames", flush=True)

        host = a.conference_new()
        a.conference_invite(fa, host)
        wait(lambda: b.of("on_conference_invite"), "the invitation")
        joined = b.conference_join(fa, b.of("on_conference_invite")[-1][2])
        wait(lambda: a.conference_peer_count(host) == b.conference_peer_count(joined) == 2, "the conference")
        b.conference_send_message(joined, Tox.MESSAGE_TYPE_NORMAL, "hello")
        wait(lambda: a.of("on_conference_message"), "the conference message")
        b.conference_set_title(joined, "memory \xe9")
        assert b.conference_by_id(a.conference_get_id(host)) == joined
        wait(lambda: a.of("on_conference_title"), "the title")
        print("conference done", flush=True)

        a.friend_send_lossless_packet(fa, b"\xa0" + bytes(range(200)))

        def packets_arrived():
            if not a.of("on_friend_lossy_packet"):  # lossy: sent again until one arrives
                b.friend_send_lossy_packet(fb, bytearray(b"\xc8" * 1373))
            return b.of("on_friend_lossless_packet") and a.of("on_friend_lossy_packet")

        wait(packets_arrived, "custom packets")
        (own,) = [g for g in a.conference_get_chatlist() if a.conference_get_type(g) == Tox.CONFERENCE_TYPE_AV]
        pa.groupchat_disable_av(own)
        pa.groupchat_enable_av(own)
        key = drellum.PassKey("memory")
        profile = a.get_savedata()
        assert drellum.pass_decrypt(key.encrypt(profile), "memory") == profile
        print("packets, A/V switch and encryption done", flush=True)

        del pa, pb
        a.kill()
        del a, b
        gc.collect()
    print("session complete", flush=True)


if __name__ == "__main__":
    main()
