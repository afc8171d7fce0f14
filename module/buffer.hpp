// A buffer argument parsed with "y*" (any C-contiguous buffer) or "s*" (also a str, as its
// UTF-8): read in place, without a copy, and released at the end of the scope. While it lives
// the exporter's memory stays where it is (a bytearray cannot be resized), also while the
// interpreter lock is released.
#pragma once
#include "py.hpp"

#include <cstdint>

class BufferArg {
public:
    BufferArg() noexcept = default;
    ~BufferArg()
    {
        // The parser releases it itself when a later argument fails; that nulls obj.
        if (view_.obj)
            PyBuffer_Release(&view_);
    }
    BufferArg(const BufferArg &) = delete;
    BufferArg &operator=(const BufferArg &) = delete;

    // For PyArg_ParseTuple.
    Py_buffer *view() noexcept { return &view_; }
    // For PyArg_ParseTuple's "O&": a buffer as "y*" takes it, with its item format, for media.
    static int with_format(PyObject *obj, void *out) noexcept
    {
        BufferArg *arg = static_cast<BufferArg *>(out);
        if (!obj) {  // a later argument failed
            PyBuffer_Release(&arg->view_);
            return 0;
        }
        if (PyObject_GetBuffer(obj, &arg->view_, PyBUF_ND | PyBUF_FORMAT) < 0)
            return 0;
        if (!PyBuffer_IsContiguous(&arg->view_, 'C')) {
            PyBuffer_Release(&arg->view_);
            PyErr_SetString(PyExc_BufferError, "a C-contiguous buffer is required");
            return 0;
        }
        return Py_CLEANUP_SUPPORTED;
    }
    // Whether the items (as with_format took them) are of struct format `code` in this
    // machine's byte order, `size` bytes each; no format is 'B'.
    bool items_are(char code, Py_ssize_t size) const noexcept
    {
        const char *format = view_.format ? view_.format : "B";
        const bool little = PY_LITTLE_ENDIAN;
        if (*format == '@' || *format == '=' || *format == (little ? '<' : '>') || (!little && *format == '!'))
            ++format;
        return format[0] == code && !format[1] && view_.itemsize == size;
    }
    bool bytes_items() const noexcept { return items_are('B', 1) || items_are('b', 1) || items_are('c', 1); }
    const char *format() const noexcept { return view_.format ? view_.format : "B"; }
    const Py_buffer &get() const noexcept { return view_; }
    const uint8_t *data() const noexcept { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const noexcept { return size_t(view_.len); }

private:
    Py_buffer view_{};
};
