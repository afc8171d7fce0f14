// Conversions shared by the method areas.
#include "tox_core.hpp"
#include "../module/hex.hpp"

#include <cstring>

// Carries values between toxcore's C buffers and Python objects, and reports failure as nullptr,
// false or 0 with a Python exception set. Bytes that are not valid UTF-8 become lone surrogates in
// the str, and text_arg turns such a str back into the same bytes. A null text becomes None, not
// an empty str.
PyObject *peer_text(const uint8_t *text, size_t length) noexcept
{
    if (!text)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(chars(text), Py_ssize_t(length), "surrogateescape");
}

PyObject *text_from_buffer(const uint8_t *buffer, size_t size) noexcept
{
    // The search is bounded by size, so a buffer filled to the end without a NUL is taken whole.
    // Of the 4 bytes 'a', 'b', NUL, 'x', two are decoded.
    const void *nul = std::memchr(buffer, 0, size);
    size_t length = nul ? size_t(static_cast<const uint8_t *>(nul) - buffer) : size;
    return peer_text(buffer, length);
}

int text_arg(PyObject *obj, void *out) noexcept
{
    auto *arg = static_cast<TextArg *>(out);
    if (!PyUnicode_Check(obj)) {
        // Bytes-like objects exactly as "s#" takes them (read-only ones, their bytes unchanged).
        if (PyArg_Parse(obj, "s#", &arg->data, &arg->length))
            return 1;
        // Other errors, such as running out of memory, pass through with their own type.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "text must be str or read-only bytes-like object, not %.200s",
                         Py_TYPE(obj)->tp_name);
        }
        return 0;
    }
    // The common case, a str without lone surrogates, lends its cached UTF-8 form.
    arg->data = PyUnicode_AsUTF8AndSize(obj, &arg->length);
    if (arg->data)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return 0;
    PyErr_Clear();
    // The Ref in arg keeps the encoded bytes alive, because data points into them.
    arg->encoded = Ref{PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape")};
    if (!arg->encoded)
        return 0;
    arg->data = PyBytes_AS_STRING(arg->encoded.get());
    arg->length = PyBytes_GET_SIZE(arg->encoded.get());
    return 1;
}

PyObject *hex_text(const uint8_t *bytes, int count) noexcept
{
    // The digits go straight into a new ASCII str, whose buffer has room for them and the NUL.
    PyObject *text = PyUnicode_New(2 * count, 127);
    if (text)
        bytes_to_hex_string(bytes, count, reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text)));
    return text;
}

bool decode_hex(const char *text, Py_ssize_t length, int count, uint8_t *out, const char *what) noexcept
{
    // Longer text is accepted, but the decoder is told count and not length: with count 32, 63
    // characters are refused.
    if (length < 2 * count) {
        PyErr_Format(ToxOpError, "%s must be at least %d hexadecimal characters, got %zd", what, 2 * count, length);
        return false;
    }
    hex_string_to_bytes(text, count, out);
    return true;
}

PyObject *number_list(const uint32_t *numbers, size_t count) noexcept
{
    Ref list{PyList_New(Py_ssize_t(count))};
    if (!list)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject *number = PyLong_FromUnsignedLong(numbers[i]);
        if (!number)
            return nullptr;
        // The list takes over the reference to number, so it is not released here.
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), number);
    }
    return list.release();
}

PyObject *datetime_from_timestamp(uint64_t seconds) noexcept
{
    Ref module{PyImport_ImportModule("datetime")};
    if (!module)
        return nullptr;
    Ref datetime{PyObject_GetAttrString(module.get(), "datetime")};
    if (!datetime)
        return nullptr;
    return PyObject_CallMethod(datetime.get(), "fromtimestamp", "K", static_cast<unsigned long long>(seconds));
}
