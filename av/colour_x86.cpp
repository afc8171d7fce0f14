// Vector forms of the colour conversions, bit-exact to the plain loops in colour_rows.hpp:
// 128-bit code (colour_x86_128.hpp) built for SSSE3 and for AVX, and 256-bit code for AVX2.
// Each function carries its own target attribute, so the file builds without -mavx2 and
// nothing here runs unless the CPU check in colour.cpp chose it.
//
// RGB to I420 works in blocks of 16 (128-bit) or 32 (AVX2) pixels, four pixels per 128-bit lane:
// a byte shuffle lays out the R G and B G pairs of the pixels, pmaddubsw forms 66R + 60G and
// 25B + 69G (neither leaves the signed 16-bit range), and the two add up exactly as unsigned
// 16-bit numbers (at most 56100), whose high bytes are the sums shifted right by 8. The chroma
// of pixels 0 and 2 of a lane comes the same way from its R G and B 0 pairs and both
// coefficient rows, its sums within the signed 16-bit range, so that their high bytes are the
// arithmetic shifts (the 128-bit code picks those bytes with pshufb; the AVX2 code shifts and
// packs). Only pmaddubsw multiplies.
//
// I420 to RGB computes each chroma term from |d| * 256 * c with the unsigned high multiply, which
// floors |d| * c / 256 (d = U - 128 or V - 128); the sign of d then makes that the truncating
// division. The 128-bit code keeps everything in bytes: each term is split into a part to add
// and a part to subtract (one of them 0), and saturating unsigned byte additions and
// subtractions clamp luma + term with no widening. The AVX2 code works in 16-bit lanes, giving
// back the sign with psignw and clamping with the unsigned pack. Three byte shuffles and masks
// interleave the R, G and B bytes into packed pixels.
//
// A row's last block overlaps the one before it when the even part of the width is not a
// whole number of blocks (the overlap is written twice with the same values); rows narrower
// than a block go to the narrower form (AVX2 to AVX, 128-bit to the plain loop), and an odd
// last column to the plain loop. Reads stay inside the rows.
#if defined(__x86_64__) || defined(__i386__)
#include "colour_paths.hpp"
#include "colour_rows.hpp"

#include <immintrin.h>

#include <array>

#define AVX2 __attribute__((target("avx2")))

namespace colour {
namespace {

using Lane = std::array<int8_t, 16>;

// Byte shuffles that interleave R, G, B (16 bytes each) into 48 bytes of pixels: the source
// byte each of R', G', B' holds at output position i, so that output vector k (bytes 16k to
// 16k + 15) takes at i the channel (16k + i) % 3 from its shuffled source.
constexpr Lane interleave_pick(int channel)
{
    Lane pick{};
    for (int i = 0; i < 16; ++i) {
        int k = ((channel - i) % 3 + 3) % 3;
        pick[i] = int8_t((16 * k + i) / 3);
    }
    return pick;
}
// All ones where output vector k takes channel `channel`.
constexpr Lane interleave_mask(int k, int channel)
{
    Lane mask{};
    for (int i = 0; i < 16; ++i)
        mask[i] = (k + i) % 3 == channel ? int8_t(-1) : 0;
    return mask;
}

constexpr Lane pick_r = interleave_pick(0), pick_g = interleave_pick(1), pick_b = interleave_pick(2);
constexpr Lane masks[3][3] = {
    {interleave_mask(0, 0), interleave_mask(0, 1), interleave_mask(0, 2)},
    {interleave_mask(1, 0), interleave_mask(1, 1), interleave_mask(1, 2)},
    {interleave_mask(2, 0), interleave_mask(2, 1), interleave_mask(2, 2)},
};

// Pixel k of a lane at bytes 3k to 3k + 2. Luma: R G of the four pixels, then B G; 66 + 60
// and 25 + 69 (neither pair leaves the signed 16-bit range) make 66, 129, 25. Chroma of pixels
// 0 and 2: R G twice (for U, then V), then B 0 twice.
constexpr Lane luma_pick = {0, 1, 3, 4, 6, 7, 9, 10, 2, 1, 5, 4, 8, 7, 11, 10};
constexpr Lane luma_coef = {66, 60, 66, 60, 66, 60, 66, 60, 25, 69, 25, 69, 25, 69, 25, 69};
constexpr Lane chroma_pick = {0, 1, 6, 7, 0, 1, 6, 7, 2, -1, 8, -1, 2, -1, 8, -1};
constexpr Lane chroma_coef = {-38, -74, -38, -74, 112, -94, 112, -94, 112, 0, 112, 0, -18, 0, -18, 0};
// A pick for pixels `offset` bytes further in (the zeroing -1 kept).
constexpr Lane shifted(Lane pick, int offset)
{
    for (int8_t &i : pick)
        i = i < 0 ? i : int8_t(i + offset);
    return pick;
}
// The same for pixels 4 bytes further in.
constexpr Lane luma_pick_late = shifted(luma_pick, 4), chroma_pick_late = shifted(chroma_pick, 4);
// U0 U1 V0 V1 U2 U3 V2 V3 ... (pairs) to eight U then eight V.
constexpr Lane split_uv = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
// The high bytes of 16-bit sums, which are the sums shifted right by 8: those of 8 lumas to
// bytes 0-7 (first) or 8-15, those of U0 U1 V0 V1 U2 U3 V2 V3 to bytes 0-3 and 8-11 (first) or
// 4-7 and 12-15, the other bytes zeroed.
constexpr Lane luma_high_first = {1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1};
constexpr Lane luma_high_second = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 5, 7, 9, 11, 13, 15};
constexpr Lane uv_high_first = {1, 3, 9, 11, -1, -1, -1, -1, 5, 7, 13, 15, -1, -1, -1, -1};
constexpr Lane uv_high_second = {-1, -1, -1, -1, 1, 3, 9, 11, -1, -1, -1, -1, 5, 7, 13, 15};

namespace ssse3 {
#define LANES128 __attribute__((target("ssse3")))
#include "colour_x86_128.hpp"
#undef LANES128
}  // namespace ssse3

namespace avx {
#define LANES128 __attribute__((target("avx")))
#include "colour_x86_128.hpp"
#undef LANES128
}  // namespace avx

using avx::lane, avx::load16, avx::store16;

// ---- AVX2: 32 pixels, two 128-bit lanes of the forms above

AVX2 inline __m256i lanes(const Lane &bytes) { return _mm256_broadcastsi128_si256(lane(bytes)); }
AVX2 inline __m256i load32(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
AVX2 inline void store32(uint8_t *p, __m256i x) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), x); }

// ---- RGB to I420, AVX2: 32 pixels

AVX2 inline __m256i luma_products(__m256i px)
{
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, lanes(luma_pick)), lanes(luma_coef));
}
AVX2 inline __m256i chroma_products(__m256i px)
{
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, lanes(chroma_pick)), lanes(chroma_coef));
}
AVX2 inline __m256i sums(__m256i first, __m256i second)
{
    return _mm256_add_epi16(_mm256_unpacklo_epi64(first, second), _mm256_unpackhi_epi64(first, second));
}

template <bool Chroma>
AVX2 inline void rgb_block_avx2(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    // Groups of 8 pixels (24 bytes) at 0, 24, 48, 72, spread 4 to a lane by dwords; the last
    // loaded from byte 64, not to read past 96.
    const __m256i front = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6), back = _mm256_setr_epi32(2, 3, 4, 5, 5, 6, 7, 7);
    const __m256i p0 = _mm256_permutevar8x32_epi32(load32(in), front);
    const __m256i p1 = _mm256_permutevar8x32_epi32(load32(in + 24), front);
    const __m256i p2 = _mm256_permutevar8x32_epi32(load32(in + 48), front);
    const __m256i p3 = _mm256_permutevar8x32_epi32(load32(in + 64), back);
    // The packs leave dwords (4 bytes of 4 pixels, or U U V V of 2 blocks) in the order 0 2 4 6 | 1 3 5 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i l01 = _mm256_srli_epi16(sums(luma_products(p0), luma_products(p1)), 8);
    const __m256i l23 = _mm256_srli_epi16(sums(luma_products(p2), luma_products(p3)), 8);
    const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(l01, l23), order);
    store32(y, _mm256_add_epi8(luma, _mm256_set1_epi8(16)));
    if constexpr (Chroma) {
        const __m256i c01 = _mm256_srai_epi16(sums(chroma_products(p0), chroma_products(p1)), 8);
        const __m256i c23 = _mm256_srai_epi16(sums(chroma_products(p2), chroma_products(p3)), 8);
        __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(c01, c23), order);
        uv = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(uv, lanes(split_uv)), 0xD8);  // 16 U | 16 V
        uv = _mm256_xor_si256(uv, _mm256_set1_epi8(char(0x80)));
        store16(u, _mm256_castsi256_si128(uv));
        store16(v, _mm256_extracti128_si256(uv, 1));
    }
}

// ---- I420 to RGB, AVX2: 32 pixels by 2 rows

// Both lanes at once: pixels 0 to 15 in the low lanes of r, g, b, 16 to 31 in the high ones.
AVX2 inline void interleave_avx2(__m256i r, __m256i g, __m256i b, uint8_t *out)
{
    r = _mm256_shuffle_epi8(r, lanes(pick_r));
    g = _mm256_shuffle_epi8(g, lanes(pick_g));
    b = _mm256_shuffle_epi8(b, lanes(pick_b));
    __m256i o[3];
    for (int k = 0; k < 3; ++k)
        o[k] = _mm256_blendv_epi8(_mm256_blendv_epi8(r, g, lanes(masks[k][1])), b, lanes(masks[k][2]));
    // Lane halves: o[k] low = bytes 16k.., high = 48 + 16k..
    store32(out, _mm256_permute2x128_si256(o[0], o[1], 0x20));
    store32(out + 32, _mm256_permute2x128_si256(o[2], o[0], 0x30));
    store32(out + 64, _mm256_permute2x128_si256(o[1], o[2], 0x31));
}

struct Terms256 {
    __m256i r, g, b;
};

AVX2 inline __m256i truncated(__m256i abs_shifted, __m256i sign, int c)
{
    return _mm256_sign_epi16(_mm256_mulhi_epu16(abs_shifted, _mm256_set1_epi16(short(c))), sign);
}

// 16 blocks, in order.
AVX2 inline Terms256 terms_avx2(const uint8_t *u, const uint8_t *v)
{
    const __m128i bias = _mm_set1_epi8(char(0x80));
    const __m128i du = _mm_xor_si128(load16(u), bias), dv = _mm_xor_si128(load16(v), bias);
    const __m256i su = _mm256_cvtepi8_epi16(du), sv = _mm256_cvtepi8_epi16(dv);
    const __m256i au = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_abs_epi8(du)), 8);
    const __m256i av = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_abs_epi8(dv)), 8);
    const __m256i g =
        _mm256_sub_epi16(_mm256_sub_epi16(_mm256_setzero_si256(), truncated(av, sv, 179)), truncated(au, su, 86));
    return {truncated(av, sv, 351), g, truncated(au, su, 444)};
}

// Unpacking within lanes: lo holds pixels 0-7 | 16-23, hi 8-15 | 24-31, for lumas and terms alike.
AVX2 inline void i420_pixels_avx2(const uint8_t *y, const Terms256 &lo, const Terms256 &hi, uint8_t *out)
{
    const __m256i luma = load32(y), zero = _mm256_setzero_si256();
    const __m256i l0 = _mm256_unpacklo_epi8(luma, zero), l1 = _mm256_unpackhi_epi8(luma, zero);
    interleave_avx2(_mm256_packus_epi16(_mm256_add_epi16(l0, lo.r), _mm256_add_epi16(l1, hi.r)),
                    _mm256_packus_epi16(_mm256_add_epi16(l0, lo.g), _mm256_add_epi16(l1, hi.g)),
                    _mm256_packus_epi16(_mm256_add_epi16(l0, lo.b), _mm256_add_epi16(l1, hi.b)), out);
}

AVX2 inline void i420_block_avx2(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                 uint8_t *out0, uint8_t *out1)
{
    const Terms256 t = terms_avx2(u, v);
    const Terms256 lo = {_mm256_unpacklo_epi16(t.r, t.r), _mm256_unpacklo_epi16(t.g, t.g),
                         _mm256_unpacklo_epi16(t.b, t.b)};
    const Terms256 hi = {_mm256_unpackhi_epi16(t.r, t.r), _mm256_unpackhi_epi16(t.g, t.g),
                         _mm256_unpackhi_epi16(t.b, t.b)};
    i420_pixels_avx2(y0, lo, hi, out0);
    if (out1)
        i420_pixels_avx2(y1, lo, hi, out1);
}

// ---- Rows: blocks over the even part of the width, the last one ending at its end (and
// overlapping the one before), then the plain loop for an odd last column or a narrow row

template <bool Chroma>
AVX2 void rgb_blocks_avx2(const uint8_t *in, uint32_t even, uint8_t *y, uint8_t *u, uint8_t *v)
{
    for (uint32_t x = 0;; x += 32) {
        x = x + 32 > even ? even - 32 : x;
        rgb_block_avx2<Chroma>(in + 3 * x, y + x, Chroma ? u + x / 2 : nullptr, Chroma ? v + x / 2 : nullptr);
        if (x + 32 == even)
            return;
    }
}

AVX2 void rgb_row_avx2(const uint8_t *in, uint32_t width, uint8_t *y, uint8_t *u, uint8_t *v) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 32)
        return avx::rgb_row16<false>(in, width, y, u, v);
    if (u)
        rgb_blocks_avx2<true>(in, even, y, u, v);
    else
        rgb_blocks_avx2<false>(in, even, y, u, v);
    rgb_row(in, even, width, y, u, v);
}

AVX2 void i420_row_avx2(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t width,
                        uint8_t *out0, uint8_t *out1) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 32)
        return avx::i420_row16<false>(y0, y1, u, v, width, out0, out1);
    for (uint32_t x = 0;; x += 32) {
        x = x + 32 > even ? even - 32 : x;
        i420_block_avx2(y0 + x, out1 ? y1 + x : nullptr, u + x / 2, v + x / 2, out0 + 3 * x,
                        out1 ? out1 + 3 * x : nullptr);
        if (x + 32 == even)
            break;
    }
    i420_row(y0, y1, u, v, even, width, out0, out1);
}

// ---- Frames: those of large_frame_bytes or more (colour_paths.hpp) whose every vector store is
// aligned for a non-temporal one take the Large rows (the AVX ones from the AVX2 path: there the
// memory, not the width of the vectors, sets the pace). That takes rows of whole 16-pixel
// blocks, and planes and strides aligned to 16 bytes (RGB, luma) and 8 (chroma).
bool aligned(const void *p, ptrdiff_t stride, unsigned to)
{
    return reinterpret_cast<uintptr_t>(p) % to == 0 && stride % ptrdiff_t(to) == 0;
}

bool large(uint32_t width, uint32_t height)
{
    return width % 16 == 0 && size_t(width) * height * 9 / 2 >= large_frame_bytes;
}

template <auto Row, auto LargeRow>
void rgb_frames(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    if (large(width, height) && aligned(y, y_stride, 16) && aligned(u, u_stride, 8) && aligned(v, v_stride, 8)) {
        rgb_frame<LargeRow>(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
        _mm_sfence();
    } else {
        rgb_frame<Row>(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
    }
}

template <auto Row, auto LargeRow>
void i420_frames(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                 ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    if (large(width, height) && aligned(rgb, 0, 16)) {
        i420_frame<LargeRow>(y, y_stride, u, u_stride, v, v_stride, width, height, rgb);
        _mm_sfence();
    } else {
        i420_frame<Row>(y, y_stride, u, u_stride, v, v_stride, width, height, rgb);
    }
}

}  // namespace

void rgb_to_i420_ssse3(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride,
                       uint8_t *u, ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    rgb_frames<ssse3::rgb_row16<false>, ssse3::rgb_row16<true>>(rgb, width, height, y, y_stride, u, u_stride, v,
                                                                v_stride);
}

void i420_to_rgb_ssse3(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                       ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    i420_frames<ssse3::i420_row16<false>, ssse3::i420_row16<true>>(y, y_stride, u, u_stride, v, v_stride, width,
                                                                   height, rgb);
}

void rgb_to_i420_avx(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                     ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    rgb_frames<avx::rgb_row16<false>, avx::rgb_row16<true>>(rgb, width, height, y, y_stride, u, u_stride, v,
                                                            v_stride);
}

void i420_to_rgb_avx(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                     ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    i420_frames<avx::i420_row16<false>, avx::i420_row16<true>>(y, y_stride, u, u_stride, v, v_stride, width, height,
                                                               rgb);
}

void rgb_to_i420_avx2(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride, uint8_t *u,
                      ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    rgb_frames<rgb_row_avx2, avx::rgb_row16<true>>(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
}

void i420_to_rgb_avx2(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                      ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    i420_frames<i420_row_avx2, avx::i420_row16<true>>(y, y_stride, u, u_stride, v, v_stride, width, height, rgb);
}

}  // namespace colour
#endif
