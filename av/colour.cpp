#include "colour.hpp"

#include "colour_paths.hpp"
#include "colour_rows.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>

namespace colour {
namespace {

void rgb_row_scalar(const uint8_t *in, uint32_t width, uint8_t *y, uint8_t *u, uint8_t *v) noexcept
{
    rgb_row(in, 0, width, y, u, v);
}

void i420_row_scalar(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t width,
                     uint8_t *out0, uint8_t *out1) noexcept
{
    i420_row(y0, y1, u, v, 0, width, out0, out1);
}

bool always() noexcept { return true; }

#if defined(__x86_64__) || defined(__i386__)
bool has_ssse3() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
bool has_avx() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
bool has_avx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
bool has_avx512() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
}
// The first Zen cores split each 256-bit operation in two and permute across lanes slowly:
// there the 128-bit code is the faster (see bench/colour.py), so AVX2 is not taken.
bool avx2_pays() noexcept { return has_avx2() && !__builtin_cpu_is("znver1"); }
#endif

const Path table[] = {
    {"scalar", always, rgb_frame<rgb_row_scalar>, i420_frame<i420_row_scalar>},
#if defined(__x86_64__) || defined(__i386__)
    {"ssse3", has_ssse3, rgb_to_i420_ssse3, i420_to_rgb_ssse3},
    {"avx", has_avx, rgb_to_i420_avx, i420_to_rgb_avx},
    {"avx2", has_avx2, rgb_to_i420_avx2, i420_to_rgb_avx2},
    {"avx512", has_avx512, rgb_to_i420_avx512, i420_to_rgb_avx512},
#endif
};

const Path &best() noexcept
{
    static const Path &chosen = [] () -> const Path & {
#if defined(__x86_64__) || defined(__i386__)
        if (has_avx512())
            return table[4];
        if (avx2_pays())
            return table[3];
        if (has_avx())
            return table[2];
        if (has_ssse3())
            return table[1];
#endif
        return table[0];
    }();
    return chosen;
}

}  // namespace

std::span<const Path> paths() noexcept { return table; }

size_t last_level_cache_bytes() noexcept
{
    static const size_t bytes = [] () -> size_t {
#if defined(__x86_64__) || defined(__i386__)
        // The deterministic cache parameters: leaf 4 on Intel, 0x8000001D on AMD (with the
        // topology extensions, bit 22 of 0x80000001 ECX). Each subleaf one cache, until type 0;
        // the data or unified one of the highest level wins. (Not sysconf, nor AMD's 0x80000006:
        // a virtual machine may report there what it likes; 384 MiB for a 32 MiB L3 was seen.)
        unsigned a, b, c, d, leaf = 0;
        if (__get_cpuid(0, &a, &b, &c, &d) && b == 0x68747541 /* "Auth" */) {
            if (__get_cpuid(0x80000001, &a, &b, &c, &d) && c & (1u << 22))
                leaf = 0x8000001D;
        } else if (__get_cpuid_max(0, nullptr) >= 4) {
            leaf = 4;
        }
        size_t best = 0;
        unsigned best_level = 0;
        for (unsigned i = 0; leaf && i < 16 && __get_cpuid_count(leaf, i, &a, &b, &c, &d); ++i) {
            const unsigned type = a & 31, level = (a >> 5) & 7;
            if (type == 0)
                break;
            if (type == 2 || level < best_level)  // instruction caches
                continue;
            best_level = level;
            best = size_t((b >> 22) + 1) * (((b >> 12) & 0x3FF) + 1) * ((b & 0xFFF) + 1) * (size_t(c) + 1);
        }
        return best;
#else
        return 0;
#endif
    }();
    return bytes;
}

namespace {
size_t forced_large_frame_bytes = 0;
}

size_t large_frame_bytes() noexcept
{
    static const size_t bytes = [] {
        const size_t cache = last_level_cache_bytes();
        return std::clamp(cache / 2, size_t(4) << 20, size_t(32) << 20);
    }();
    return forced_large_frame_bytes ? forced_large_frame_bytes : bytes;
}

void force_large_frame_bytes(size_t bytes) noexcept { forced_large_frame_bytes = bytes; }

}  // namespace colour

void rgb_to_i420(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                 ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    colour::best().rgb_to_i420(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
}

void i420_to_rgb(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                 ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    colour::best().i420_to_rgb(y, y_stride, u, u_stride, v, v_stride, width, height, rgb);
}
