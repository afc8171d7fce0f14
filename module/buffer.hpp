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
    const Py_buffer &get() const noexcept { return view_; }
    const uint8_t *data() const noexcept { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const noexcept { return size_t(view_.len); }

private:
    Py_buffer view_{};
};
