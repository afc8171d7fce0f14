// The implementations behind rgb_to_i420 and i420_to_rgb, for the tests and the benchmark,
// which run each one the CPU supports. The public functions use the fastest for the CPU.
#pragma once
#include "colour.hpp"

#include <span>

namespace colour {

struct Path {
    const char *name;
    bool (*supported)() noexcept;
    decltype(::rgb_to_i420) *rgb_to_i420;
    decltype(::i420_to_rgb) *i420_to_rgb;
};

// The plain loop first (always supported, and the reference of the others), then faster ones.
std::span<const Path> paths() noexcept;

// The size of the last-level cache as the CPU describes it (CPUID), 0 when it does not.
size_t last_level_cache_bytes() noexcept;

// Frames whose input and output together come to this many bytes or more, more than the
// last-level cache keeps from one frame to the next, have their input prefetched and their
// output written by non-temporal stores in the 128-bit paths, when the planes are aligned for
// those (see colour_x86.cpp): half the last-level cache, within 4 to 32 MiB. A smaller frame
// stays cached, and so does its output for the encoder or the handler.
size_t large_frame_bytes() noexcept;
// For the tests and the benchmark: makes large_frame_bytes() return `bytes`, or with 0 the
// CPU's own threshold again. Not for use while another thread converts.
void force_large_frame_bytes(size_t bytes) noexcept;

// The vector paths, in colour_x86.cpp: SSSE3; the same 128-bit code in AVX encoding; AVX2;
// AVX-512 with its byte permutes (BW and VBMI).
void rgb_to_i420_ssse3(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride,
                       uint8_t *u, ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept;
void i420_to_rgb_ssse3(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                       ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept;
void rgb_to_i420_avx(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                     ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept;
void i420_to_rgb_avx(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                     ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept;
void rgb_to_i420_avx2(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                      ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept;
void i420_to_rgb_avx2(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                      ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept;
void rgb_to_i420_avx512(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride,
                        uint8_t *u, ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept;
void i420_to_rgb_avx512(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                        ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept;

}  // namespace colour
