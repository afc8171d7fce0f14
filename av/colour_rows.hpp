// The per-pixel formulas of the colour conversions and the plain row loops built on them: the
// scalar path, and the edges (narrow rows, an odd last column) of the vector paths.
#pragma once
#include <cstddef>
#include <cstdint>

namespace colour {

// Arithmetic shift: -(112*255) >> 8 must give -112 (rounding down), not -111.
inline uint8_t luma(int r, int g, int b) noexcept { return uint8_t(((66 * r + 129 * g + 25 * b) >> 8) + 16); }
inline uint8_t chroma_u(int r, int g, int b) noexcept { return uint8_t(((-38 * r - 74 * g + 112 * b) >> 8) + 128); }
inline uint8_t chroma_v(int r, int g, int b) noexcept { return uint8_t(((112 * r - 94 * g - 18 * b) >> 8) + 128); }

inline uint8_t clamp(int value) noexcept { return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value); }

// Limited-range BT.601, the inverse of the formulas above: with C = Y - 16, D = U - 128 and
// E = V - 128, R = (298C + 409E + 128) >> 8, G = (298C - 100D - 208E + 128) >> 8 and
// B = (298C + 516D + 128) >> 8, each clamped to 0-255. The chroma part (rounding constant
// included) of each channel, once per block:
struct Chroma {
    int r, g, b;
};
inline Chroma chroma_terms(uint8_t u, uint8_t v) noexcept
{
    int d = int(u) - 128, e = int(v) - 128;
    return {409 * e + 128, -100 * d - 208 * e + 128, 516 * d + 128};
}

inline void put_pixel(uint8_t *out, int luma, Chroma c) noexcept
{
    const int scaled = 298 * (luma - 16);
    out[0] = clamp((scaled + c.r) >> 8);
    out[1] = clamp((scaled + c.g) >> 8);
    out[2] = clamp((scaled + c.b) >> 8);
}

// Columns [from, to) of one RGB row (`from` even): their luma and, given `u` and `v` (an even
// row), the chroma of the blocks starting there.
inline void rgb_row(const uint8_t *in, uint32_t from, uint32_t to, uint8_t *y, uint8_t *u, uint8_t *v) noexcept
{
    for (uint32_t x = from; x < to; ++x)
        y[x] = luma(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
    if (!u)
        return;
    for (uint32_t x = from; x < to; x += 2) {
        u[x / 2] = chroma_u(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
        v[x / 2] = chroma_v(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
    }
}

// Columns [from, to) (`from` even) of a block row: luma rows y0, y1 to RGB rows out0, out1, or
// only y0 to out0 when `out1` is null (a last single row).
inline void i420_row(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t from,
                     uint32_t to, uint8_t *out0, uint8_t *out1) noexcept
{
    for (uint32_t x = from; x < to; x += 2) {
        const Chroma c = chroma_terms(u[x / 2], v[x / 2]);
        const bool both = x + 1 < to;
        put_pixel(out0 + 3 * x, y0[x], c);
        if (both)
            put_pixel(out0 + 3 * x + 3, y0[x + 1], c);
        if (out1) {
            put_pixel(out1 + 3 * x, y1[x], c);
            if (both)
                put_pixel(out1 + 3 * x + 3, y1[x + 1], c);
        }
    }
}

// Whole frames, one row (or block row) at a time through Row, which converts all its columns.
template <auto Row>
void rgb_frame(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
               ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    const size_t row_bytes = size_t(width) * 3;
    for (uint32_t row = 0; row < height; ++row) {
        const bool chroma = row % 2 == 0;
        Row(rgb + row * row_bytes, width, y + ptrdiff_t(row) * y_stride,
            chroma ? u + ptrdiff_t(row / 2) * u_stride : nullptr, chroma ? v + ptrdiff_t(row / 2) * v_stride : nullptr);
    }
}

template <auto Row>
void i420_frame(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    const size_t row_bytes = size_t(width) * 3;
    for (uint32_t row = 0; row < height; row += 2) {
        const bool pair = row + 1 < height;
        const uint8_t *y0 = y + ptrdiff_t(row) * y_stride;
        uint8_t *out0 = rgb + row * row_bytes;
        Row(y0, pair ? y0 + y_stride : nullptr, u + ptrdiff_t(row / 2) * u_stride, v + ptrdiff_t(row / 2) * v_stride,
            width, out0, pair ? out0 + row_bytes : nullptr);
    }
}

}  // namespace colour
