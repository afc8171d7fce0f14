// A received video frame as its handler gets it.
#pragma once
#include "colour.hpp"
#include "../module/py.hpp"

// The frame as packed RGB in a new bytes object, converted straight into it (no copy after).
// libvpx's decoded planes hold chroma for a partial last block too, so every pixel is written
// and no byte is left uninitialised. Null with MemoryError set when it cannot be allocated.
inline Ref rgb_frame_bytes(const uint8_t *y, ptrdiff_t ystride, const uint8_t *u, ptrdiff_t ustride,
                           const uint8_t *v, ptrdiff_t vstride, uint32_t width, uint32_t height) noexcept
{
    Ref frame{PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size_t(width) * 3 * height))};
    if (frame)
        i420_to_rgb(y, ystride, u, ustride, v, vstride, width, height,
                    reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(frame.get())));
    return frame;
}
