"""Video both ways through a call: RGB frames converted to I420, sent with VP8 (lossy),
converted back and delivered with their size; refused frames; frame handler errors."""
import pytest

import drellum

SIZES = [(64, 48), (80, 45)]  # an odd height: its last row is a block row of its own


def flat(width, height):
    return bytes([200, 40, 90]) * (width * height)


def white(width, height):
    return b"\xff" * (width * height * 3)


def black(width, height):
    return bytes(width * height * 3)


def gradient(width, height):
    return bytes(v for y in range(height) for x in range(width)
                 for v in (255 * x // (width - 1), 255 * y // (height - 1), 255 - 255 * x // (width - 1)))


def ideal(rgb, width, height):
    """What the two conversions give without the codec between them: the sender takes each
    2x2 block's chroma from its top-left pixel, the receiver inverts the limited range."""
    px = lambda x, y: rgb[3 * (y * width + x):3 * (y * width + x) + 3]
    out = bytearray()
    clamp = lambda v: max(0, min(255, v))
    for y in range(height):
        for x in range(width):
            r, g, b = px(x, y)
            c = 298 * ((66 * r + 129 * g + 25 * b) >> 8)
            r, g, b = px(x - x % 2, y - y % 2)
            d = (-38 * r - 74 * g + 112 * b) >> 8
            e = (112 * r - 94 * g - 18 * b) >> 8
            out += bytes((clamp((c + 409 * e + 128) >> 8), clamp((c - 100 * d - 208 * e + 128) >> 8),
                          clamp((c + 516 * d + 128) >> 8)))
    return bytes(out)


def send_until_received(av, frames, count=10):
    """Sends the frames in turn until b has received ``count`` more video frames."""
    received = av.b.of("on_video_receive_frame")
    start = len(received)
    sent = [0]

    def step():
        width, height, rgb = frames[min(sent[0], len(frames) - 1)]
        assert av.a.video_send_frame(av.a_friend, width, height, rgb) is True
        sent[0] += 1
        av.spin(0.01)

    av.wait(lambda: len(av.b.of("on_video_receive_frame")) >= start + count, f"b to receive {count} video frames",
            step=step)
    return av.b.of("on_video_receive_frame")[start:]


@pytest.mark.parametrize("pattern", [flat, gradient, white, black], ids=["flat", "gradient", "white", "black"])
@pytest.mark.parametrize("width, height", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_frames_arrive_close_to_what_was_sent(in_call, pattern, width, height):
    rgb = pattern(width, height)
    frames = send_until_received(in_call, [(width, height, rgb)])
    for friend, w, h, got in frames:
        assert (friend, w, h, type(got), len(got)) == (in_call.b_friend, width, height, bytes, width * height * 3)
    # toxav hands its encoder only height // 2 chroma rows, so the last row of an odd height
    # arrives with chroma that was never sent: compare the rows above it.
    rows = height - height % 2
    got = frames[-1][3][:rows * width * 3]
    want = ideal(rgb, width, height)[:rows * width * 3]
    errors = sorted(abs(a - b) for a, b in zip(got, want))
    assert sum(errors) / len(errors) < 6, "mean error per byte"
    assert errors[int(0.99 * len(errors))] < 40, "99th percentile of the error per byte"
    if pattern in (white, black):
        # Full contrast: white and black (sent as luma 235 and 16) come back as white and black,
        # within what VP8 changes at a frame size that is not whole macroblocks (seen up to 5;
        # luma taken as full range would be 20 off).
        assert max(errors) <= 8, f"{pattern.__name__} came back as {sorted(set(got))}"


def test_a_new_frame_size_replaces_the_buffer(in_call):
    small, large = (32, 24, flat(32, 24)), (96, 64, gradient(96, 64))
    first = send_until_received(in_call, [small], count=3)
    later = send_until_received(in_call, [large], count=10)
    assert {(w, h, len(rgb)) for _, w, h, rgb in first} == {(32, 24, 32 * 24 * 3)}
    assert (96, 64, 96 * 64 * 3) == later[-1][1:3] + (len(later[-1][3]),)


@pytest.mark.parametrize("width, height, rgb, error", [
    (3, 2, bytes(18), ValueError),  # odd width
    (0, 2, b"", ValueError),
    (-2, 2, b"", ValueError),
    (65536, 1, bytes(3 * 65536), ValueError),
    (2, 0, b"", ValueError),
    (2, 65536, bytes(6 * 65536), ValueError),
    (4, 4, bytes(47), ValueError),  # one byte short
    (2, 2, "x" * 12, TypeError),
    (2, 2 ** 31, b"", OverflowError),
], ids=["odd-width", "zero-width", "negative-width", "wide", "zero-height", "tall", "short", "str", "overflow"])
def test_frames_refused_before_conversion(av, width, height, rgb, error):
    with pytest.raises(error):
        av.a.video_send_frame(av.a_friend, width, height, rgb)


def test_valid_frame_outside_a_call_carries_toxav_code(av):
    with pytest.raises(drellum.OperationFailedError, match=r"^toxav video send frame error: 3$"):
        av.a.video_send_frame(av.a_friend, 2, 1, bytes(6))


def test_raising_video_handler_is_printed_and_frames_keep_coming(in_call, capsys):
    seen = []

    def handler(*args):
        seen.append(args)
        raise RuntimeError(f"video handler failed {len(seen)}")

    in_call.b.handlers["on_video_receive_frame"] = handler
    frame = (32, 24, flat(32, 24))
    in_call.wait(lambda: len(seen) >= 3, "b's video handler to run three times",
                 step=lambda: (in_call.a.video_send_frame(in_call.a_friend, *frame), in_call.spin(0.01)))
    err = capsys.readouterr().err
    assert "RuntimeError: video handler failed 1" in err and "RuntimeError: video handler failed 3" in err


def test_missing_video_handler_is_printed_and_iterate_returns(in_call, capsys, monkeypatch):
    monkeypatch.delattr(type(in_call.b), "on_video_receive_frame")
    frame = (32, 24, flat(32, 24))
    printed = []

    def step():
        in_call.a.video_send_frame(in_call.a_friend, *frame)
        in_call.spin(0.01)  # iterate() raises nothing
        printed.append(capsys.readouterr().err)

    in_call.wait(lambda: "".join(printed).count("on_video_receive_frame") >= 2, "two frames without a handler",
                 step=step)
    assert "AttributeError" in "".join(printed)
