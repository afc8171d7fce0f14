"""The media arguments (pcm of audio_send_frame and group_send_audio, rgb of video_send_frame)
take any C-contiguous buffer of bytes (pcm also of signed 16-bit items), read in place; str,
strided buffers and buffers of other items are refused."""
from array import array

import pytest

from conftest import fresh_options
from drellum import OperationFailedError, Tox, ToxAV

SAMPLES = 960
PCM_SIZE = SAMPLES * 2
W, H = 64, 48
RGB_SIZE = W * H * 3


def numpy_array(dtype, size):
    np = pytest.importorskip("numpy")
    return np.zeros(size // np.dtype(dtype).itemsize, dtype=dtype)


def odd_slice(size):
    """A memoryview starting at an odd address inside its bytes."""
    return memoryview(bytes(size + 1))[1:]


AUDIO = ("audio", "group audio")
ALL = AUDIO + ("video",)

# (id, make(size) -> buffer, the kinds that take it): each holds exactly `size` bytes.
ACCEPTED = [
    ("bytes", bytes, ALL),
    ("bytearray", bytearray, ALL),
    ("memoryview", lambda size: memoryview(bytearray(size)), ALL),
    ("memoryview at an odd address", odd_slice, ALL),
    ("array of int16", lambda size: array("h", bytes(size)), AUDIO),
    ("array of bytes", lambda size: array("B", bytes(size)), ALL),
    ("array of signed bytes", lambda size: array("b", bytes(size)), ALL),
    ("memoryview of chars", lambda size: memoryview(bytes(size)).cast("c"), ALL),
    ("numpy int16", lambda size: numpy_array("int16", size), AUDIO),
    ("numpy little-endian int16", lambda size: numpy_array("<i2", size), AUDIO),
    ("numpy uint8", lambda size: numpy_array("uint8", size), ALL),
]
REFUSED = [
    ("str", lambda size: "\0" * size, TypeError),
    ("strided memoryview", lambda size: memoryview(bytes(2 * size))[::2], BufferError),
    ("None", lambda size: None, TypeError),
    ("one byte short", lambda size: bytearray(size - 1), ValueError),
]
# Long enough, but their items are no audio samples or colour bytes: (id, make, format named).
WRONG_ITEMS = [
    ("numpy float32", lambda size: numpy_array("float32", size), "f"),
    ("numpy int32", lambda size: numpy_array("int32", size), "i"),
    ("numpy float64", lambda size: numpy_array("float64", size), "d"),
    ("numpy object", lambda size: numpy_array("object", size), "O"),
    ("numpy big-endian int16", lambda size: numpy_array(">i2", size), ">h"),
    ("array of unsigned int16", lambda size: array("H", bytes(size)), "H"),
    ("memoryview cast to float", lambda size: memoryview(bytes(size)).cast("f"), "f"),
]
EXPECTED_ITEMS = {
    "audio": r"pcm must be bytes or signed 16-bit samples \(format 'h'\)",
    "video": r"rgb must be a buffer of bytes \(format 'B', 'b' or 'c'\)",
}
EXPECTED_ITEMS["group audio"] = EXPECTED_ITEMS["audio"]


@pytest.fixture(scope="module")
def lone():
    """A Tox and its ToxAV without friends, and its own AV group chat."""
    tox = Tox(fresh_options())
    av = ToxAV(tox)
    (group,) = tox.conference_get_chatlist()
    yield av, group
    del av
    tox.kill()


def send(av, group, what, data):
    if what == "audio":
        return av.audio_send_frame(0, data, SAMPLES, 1, 48000)
    if what == "group audio":
        return av.group_send_audio(group, data, SAMPLES, 1, 48000)
    return av.video_send_frame(0, W, H, data)


SIZES = {"audio": PCM_SIZE, "group audio": PCM_SIZE, "video": RGB_SIZE}


@pytest.mark.parametrize("what", SIZES)
@pytest.mark.parametrize("make, kinds", [(m, k) for _, m, k in ACCEPTED], ids=[i for i, _, _ in ACCEPTED])
def test_contiguous_buffers_are_read(lone, what, make, kinds):
    av, group = lone
    if what not in kinds:
        with pytest.raises(TypeError, match=rf"^{EXPECTED_ITEMS[what]}, not format 'h'$"):
            send(av, group, what, make(SIZES[what]))
        return
    # Parsed, checked and handed to toxav, which has no friend 0 and no peer in the
    # group (whose encoder is made only once a peer is there).
    with pytest.raises(OperationFailedError, match=r"^toxav ((audio|video) send frame error: 2|"
                                                   r"group send audio error\.)$"):
        send(av, group, what, make(SIZES[what]))


@pytest.mark.parametrize("what", SIZES)
@pytest.mark.parametrize("make, error", [(m, e) for _, m, e in REFUSED], ids=[i for i, _, _ in REFUSED])
def test_other_arguments_are_refused(lone, what, make, error):
    av, group = lone
    with pytest.raises(error):
        send(av, group, what, make(SIZES[what]))


@pytest.mark.parametrize("what", SIZES)
@pytest.mark.parametrize("make, format", [(m, f) for _, m, f in WRONG_ITEMS], ids=[i for i, _, _ in WRONG_ITEMS])
def test_buffers_of_other_items_are_refused_naming_the_format(lone, what, make, format):
    av, group = lone
    with pytest.raises(TypeError, match=rf"^{EXPECTED_ITEMS[what]}, not format '{format}'$"):
        send(av, group, what, make(SIZES[what]))


def test_a_frame_from_a_buffer_arrives_like_one_from_bytes(in_call):
    """The same flat frame sent as bytes and as a memoryview into a larger bytearray (its
    first W*H*3 bytes) arrives the same; the bytes after the frame are not read."""
    av = in_call
    colour = bytes((200, 40, 90))
    frame = colour * (W * H)
    backing = bytearray(frame) + b"\xff" * 300
    received = []
    for data in (frame, memoryview(backing)):
        av.b.events.clear()
        av.wait(lambda: av.a.video_send_frame(av.a_friend, W, H, data) and av.b.of("on_video_receive_frame"),
                "a frame to arrive")
        received.append(av.b.of("on_video_receive_frame")[-1][3])
    assert max(abs(x - y) for x, y in zip(*received)) <= 2
