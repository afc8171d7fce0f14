// RGB <-> I420 conversions with fixed integer formulas. Pure: no Python, no allocation.
//
// Packed RGB is rows top to bottom with no gap, three bytes R, G, B per pixel. I420 is a
// full-size luma plane and two chroma planes holding one sample per 2x2 block; a block cut
// by an odd last column or row is a block of its own. Strides are bytes from one row to the
// next and may be negative (bottom-up planes).
#pragma once
#include <cstddef>
#include <cstdint>

// Fills `y` (width x height) and `u`, `v` (ceil(width/2) x ceil(height/2) each) from `rgb`
// (width * height * 3 bytes). Each block's chroma comes from its top-left pixel, unaveraged.
void rgb_to_i420(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                 ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept;

// Writes every pixel of `rgb` (width * height * 3 bytes) from the three planes, each pixel
// with the chroma of its own block, partial blocks included.
void i420_to_rgb(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                 ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept;
