"""The exported hex codec and text helper, called through ctypes on the built module."""
import ctypes

import pytest

import drellum

lib = ctypes.PyDLL(drellum.__file__)
to_hex = lib.bytes_to_hex_string
to_hex.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p]
to_hex.restype = None
from_hex = lib.hex_string_to_bytes
from_hex.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p]
from_hex.restype = None


def encode(data: bytes, size: int = 0) -> bytes:
    buf = ctypes.create_string_buffer(b"x" * (size or 2 * len(data) + 4))
    to_hex(data, len(data), buf)
    return buf.raw


def decode(text: bytes, count: int) -> bytes:
    buf = ctypes.create_string_buffer(b"\xee" * max(count, 1))
    from_hex(text, count, buf)
    return buf.raw[:max(count, 1)]


def test_encode_worked_example():
    # Exactly seven bytes written: six digits and the terminator.
    assert encode(b"\x00\xab\xff") == b"00ABFF\x00xxx" + b"\x00"


def test_encode_zero_count_writes_only_terminator():
    assert encode(b"", 4) == b"\x00xxx\x00"


@pytest.mark.parametrize("text,value", [
    (b"0aFf", b"\x0a\xff"), (b"zz", b"\x00"), (b"g0", b"\x00"), (b"  ", b"\x00"), (b"g1", b"\x01"),
    (b"7 ", b"\x70"), (b" 7", b"\x07"), (b"\x001", b"\x01"),
])
def test_decode(text, value):
    assert decode(text, len(value)) == value


@pytest.mark.parametrize("count", [0, -1])
def test_decode_non_positive_count_touches_nothing(count):
    assert decode(b"FF", count) == b"\xee"


def test_decode_ignores_text_past_count_and_round_trips():
    key = bytes(range(32))
    text = encode(key)[:64]
    assert decode(text + b"ZZZZ", 32) == key
    assert encode(decode(text.lower(), 32))[:64] == text


def test_utf8_view_helper():
    fn = lib.PyStringUnicode_AsStringAndSize
    fn.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_ssize_t)]
    fn.restype = ctypes.c_char_p
    out, size = ctypes.c_char_p(), ctypes.c_ssize_t(-7)
    assert fn("\u00e9", ctypes.byref(out), ctypes.byref(size)) == "\u00e9".encode()
    assert (out.value, size.value) == ("\u00e9".encode(), 2)
    size.value = -7
    with pytest.raises(UnicodeEncodeError):
        fn("\ud800", ctypes.byref(out), ctypes.byref(size))
    assert (out.value, size.value) == (None, -7)
