#include "colour.hpp"

namespace {

// Arithmetic shift: -(112*255) >> 8 must give -112 (rounding down), not -111.
inline uint8_t luma(int r, int g, int b) noexcept { return uint8_t(((66 * r + 129 * g + 25 * b) >> 8) + 16); }
inline uint8_t chroma_u(int r, int g, int b) noexcept { return uint8_t(((-38 * r - 74 * g + 112 * b) >> 8) + 128); }
inline uint8_t chroma_v(int r, int g, int b) noexcept { return uint8_t(((112 * r - 94 * g - 18 * b) >> 8) + 128); }

inline uint8_t clamp(int value) noexcept { return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value); }

// The chroma terms of one block; each division truncates toward zero on its own.
struct Chroma {
    int r, g, b;
};
inline Chroma chroma_terms(uint8_t u, uint8_t v) noexcept
{
    int du = int(u) - 128, dv = int(v) - 128;
    return {351 * dv / 256, -179 * dv / 256 - 86 * du / 256, 444 * du / 256};
}

inline void put_pixel(uint8_t *out, int luma, Chroma c) noexcept
{
    out[0] = clamp(luma + c.r);
    out[1] = clamp(luma + c.g);
    out[2] = clamp(luma + c.b);
}

}  // namespace

void rgb_to_i420(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                 ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    const size_t row_bytes = size_t(width) * 3;
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t *in = rgb + row * row_bytes;
        uint8_t *y_row = y + ptrdiff_t(row) * y_stride;
        for (uint32_t x = 0; x < width; ++x, in += 3)
            y_row[x] = luma(in[0], in[1], in[2]);
        if (row % 2)
            continue;
        in = rgb + row * row_bytes;
        uint8_t *u_row = u + ptrdiff_t(row / 2) * u_stride;
        uint8_t *v_row = v + ptrdiff_t(row / 2) * v_stride;
        for (uint32_t x = 0; x < width; x += 2, in += 6) {
            u_row[x / 2] = chroma_u(in[0], in[1], in[2]);
            v_row[x / 2] = chroma_v(in[0], in[1], in[2]);
        }
    }
}

void i420_to_rgb(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                 ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    const size_t row_bytes = size_t(width) * 3;
    // One block row at a time, so that each block's chroma terms are computed once; a last
    // single row (odd height) is a block row of its own.
    for (uint32_t row = 0; row < height; row += 2) {
        const bool pair = row + 1 < height;
        const uint8_t *y0 = y + ptrdiff_t(row) * y_stride;
        const uint8_t *y1 = pair ? y0 + y_stride : y0;
        const uint8_t *u_row = u + ptrdiff_t(row / 2) * u_stride;
        const uint8_t *v_row = v + ptrdiff_t(row / 2) * v_stride;
        uint8_t *out0 = rgb + row * row_bytes;
        uint8_t *out1 = pair ? out0 + row_bytes : out0;
        for (uint32_t x = 0; x < width; x += 2) {
            const Chroma c = chroma_terms(u_row[x / 2], v_row[x / 2]);
            const bool both = x + 1 < width;
            put_pixel(out0 + 3 * x, y0[x], c);
            if (both)
                put_pixel(out0 + 3 * x + 3, y0[x + 1], c);
            if (pair) {
                put_pixel(out1 + 3 * x, y1[x], c);
                if (both)
                    put_pixel(out1 + 3 * x + 3, y1[x + 1], c);
            }
        }
    }
}
