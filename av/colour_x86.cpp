// Vector forms of the colour conversions, bit-exact to the plain loops in colour_rows.hpp:
// 128-bit code (colour_x86_128.hpp) built for SSSE3 and for AVX, 256-bit code for AVX2, and
// 512-bit code for AVX-512 with its byte permutes (BW, VBMI).
// Each function carries its own target attribute, so the file builds without -mavx2 and
// nothing here runs unless the CPU check in colour.cpp chose it.
//
// RGB to I420 works in blocks of 16 (128-bit) or 32 (AVX2) pixels, four pixels per 128-bit group:
// a byte shuffle lays out the R G and B G pairs of the pixels, pmaddubsw forms 66R + 60G and
// 25B + 69G (neither leaves the signed 16-bit range), and the two add up exactly as unsigned
// 16-bit numbers (at most 56100), whose high bytes are the sums shifted right by 8. The chroma
// of pixels 0 and 2 of a group comes the same way from its R G and B 0 pairs and both
// coefficient rows, its sums within the signed 16-bit range, so that their high bytes are the
// arithmetic shifts. Only pmaddubsw multiplies.
//
// I420 to RGB halves each channel's sum (298Y is even) so that 16-bit lanes hold it exactly,
// and lets saturating adds do the clamp (Terms below): eight even or eight odd pixels a 128-bit
// vector, which share their blocks' chroma lane for lane; one multiply (149 Y) for the three
// channels, then an add and a shift for R and for G, a shift, an add and a shift for B; packus
// makes bytes. Three byte shuffles and masks interleave the R, G and B bytes into packed pixels.
//
// The AVX2 code runs the 128-bit forms on both lanes at once, the low lane on the first half
// of a block's pixels and the high lane on the second (RGB to I420), or on pixels 0-15 and
// 16-31 (I420 to RGB). The AVX-512 code works on 64 pixels, its two-source byte permutes doing
// the layout that shuffles and blends do in the others.
//
// A row's last block overlaps the one before it when the even part of the width is not a
// whole number of blocks (the overlap is written twice with the same values); rows narrower
// than a block go to the narrower form (AVX-512 to AVX2 to AVX, 128-bit to the plain loop),
// and an odd last column to the plain loop. Reads stay inside the rows.
#if defined(__x86_64__) || defined(__i386__)
#include "colour_paths.hpp"
#include "colour_rows.hpp"

#include <immintrin.h>

#include <array>

// The wide vector helpers below are only ever inlined into callers built for their width: the
// ABI of such vectors passed out of line, which -Wpsabi warns of (at the end of the file), never
// arises.
#pragma GCC diagnostic ignored "-Wpsabi"

#define ALWAYS __attribute__((always_inline))
#define AVX2 __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi")))
#define AVX512_INLINE __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"), always_inline)) inline
// Lambdas take no target of their caller's: these give them theirs.
#define AVX2_LAMBDA __attribute__((target("avx2"), always_inline))
#define AVX512_LAMBDA __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"), always_inline))

namespace colour {
namespace {

using Lane = std::array<int8_t, 16>;

// Where the I420 to RGB code has pixel p of 16 in a vector of one channel's bytes: the even
// pixels first, then the odd ones (see Terms below).
constexpr int even_odd_at(int p) { return p % 2 * 8 + p / 2; }

// Byte shuffles that interleave R, G, B (16 bytes each, laid out as even_odd_at says) into 48
// bytes of pixels: the source byte each of R', G', B' holds at output position i, so that
// output vector k (bytes 16k to 16k + 15) takes at i the channel (16k + i) % 3 from its
// shuffled source.
constexpr Lane interleave_pick(int channel)
{
    Lane pick{};
    for (int i = 0; i < 16; ++i) {
        int k = ((channel - i) % 3 + 3) % 3;
        pick[i] = int8_t(even_odd_at((16 * k + i) / 3));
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
// The high bytes of 16-bit sums, which are the sums shifted right by 8: those of 8 lumas to
// bytes 0-7 (first) or 8-15, those of U0 U1 V0 V1 U2 U3 V2 V3 to bytes 0-3 and 8-11 (first) or
// 4-7 and 12-15, the other bytes zeroed.
constexpr Lane luma_high_first = {1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1};
constexpr Lane luma_high_second = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 5, 7, 9, 11, 13, 15};
constexpr Lane uv_high_first = {1, 3, 9, 11, -1, -1, -1, -1, 5, 7, 13, 15, -1, -1, -1, -1};
constexpr Lane uv_high_second = {-1, -1, -1, -1, 1, 3, 9, 11, -1, -1, -1, -1, 5, 7, 13, 15};

// ---- I420 to RGB, the 16-bit arithmetic of every width. The parts of AVX2 and AVX-512 come
// from GCC's vector arithmetic on 16-bit lanes (W16, W32 for 256 and 512 bits), which each
// caller's target attribute compiles to its own instructions; conversions from and to __m256i
// and __m512i are free.
//
// Each channel is clamp((298Y + X) >> 8) with its block's part X: 409E - 4640 for R,
// -100D - 208E - 4640 for G, 516D - 4640 for B (-4640 = 298 * -16 + 128). As 298Y is even, that
// is (149Y + (X >> 1)) >> 7, whose terms fit 16-bit lanes: 149Y (up to 37995) unsigned, from
// pmulhuw of 256Y by 256 * 149; X >> 1 signed. R and G add 149Y - 8192 and (X >> 1) + 8192, both
// signed 16-bit, with signed saturation: a sum past either end saturates to one whose shift
// packus still clamps to the right end. B's X >> 1 = 2t (t = 129D - 1160) spans too much for
// that, so it is halved once more: as 2t is even, (149Y + 2t) >> 7 is ((149Y >> 1) + t) >> 6,
// and (149Y >> 1) + t spans -17672 to 34220, whose saturation at 32767 still shifts to past 255.
// 149Y >> 1 is (149Y - 8192) >> 1 (arithmetic) + 4096, from the lanes R and G take, so B adds
// t + 4096: one signed saturating add and a shift for each channel.
// The lanes hold the luma of the even pixels of a row, or of the odd ones, so that lane i takes
// the part of block i without any doubling; packus of the two lays out each 128-bit lane's
// bytes as its 8 even pixels, then its 8 odd ones (even_odd_at), which the output shuffles
// undo.
using W16 = short __attribute__((vector_size(32)));
using W32 = short __attribute__((vector_size(64)));

template <typename W>
struct Terms {
    W r, g, b;  // (X >> 1) + 8192 of R and G; t + 4096 of B
};

// A vector the compiler cannot see through. For the constants of the wide rows: made once
// before a row's loop and kept in a register (or on the stack, as an operand) instead of being
// built again in every turn (a move, a vmovd and a broadcast each); and multiplying by one takes
// one multiply instruction (pmullw), not the chains of shifts and adds made for a known factor.
template <typename V>
__attribute__((always_inline)) inline V opaque(const V &value)
{
    V v = value;
    __asm__("" : "+v"(v));
    return v;
}
template <typename W>
__attribute__((always_inline)) inline W opaque(short value)
{
    return opaque(W{} + value);
}

// The parts from U and V (0 to 255) as 16-bit numbers, the -128 of D and E folded into the
// constants: R's 204E + (E >> 1) - 2320 + 8192 is 204V + (V >> 1) - 20304, G's is
// 25584 - 50U - 104V, B's t + 4096 is 129U - 13576. The sums pass the signed 16-bit range on
// the way (129U reaches 32895), so they wrap as unsigned numbers; each part ends inside it.
template <typename W>
__attribute__((always_inline)) inline Terms<W> chroma_parts(const W &u, const W &v)
{
    typedef unsigned short U __attribute__((vector_size(sizeof(W))));
    const U uu = U(u), vv = U(v);
    const auto k = [](short value) __attribute__((always_inline)) { return U(opaque<W>(value)); };
    return {W(vv * k(204) + (vv >> 1) + k(-20304)), W(uu * k(-50) + vv * k(-104) + k(25584)),
            W(uu * k(129) + k(-13576))};
}

// The line `bytes_on` bytes past p into the caches (prefetcht0), for every path: a plain
// always-inlined function, as a prefetch inlined from a function of another target was seen
// to vanish from the AVX2 rows. (Address arithmetic on integers: the address may lie past the
// plane, which a prefetch allows.)
ALWAYS inline void prefetch(const uint8_t *p, size_t bytes_on)
{
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) + bytes_on), 0, 3);
}

namespace ssse3 {
constexpr bool blends = false;
#define LANES128 __attribute__((target("ssse3")))
#include "colour_x86_128.hpp"
#undef LANES128
}  // namespace ssse3

namespace avx {
constexpr bool blends = true;
#define LANES128 __attribute__((target("avx")))
#include "colour_x86_128.hpp"
#undef LANES128
}  // namespace avx

using avx::ahead, avx::lane, avx::load16, avx::store16;

// ---- AVX2: the 128-bit forms on both lanes at once, the low lane taking the first half of a
// block's pixels and the high lane the second; only laying out the chroma planes and the
// packed RGB output crosses lanes.

AVX2_INLINE __m256i lanes(const Lane &bytes) { return _mm256_broadcastsi128_si256(lane(bytes)); }
AVX2_INLINE __m256i load32(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
AVX2_INLINE void store32(uint8_t *p, __m256i x) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), x); }
// The 16 bytes at p in the low lane, those at p + second in the high one: two broadcast loads,
// which need no shuffle unit, and a blend.
AVX2_INLINE __m256i halves(const uint8_t *p, size_t second)
{
    return _mm256_blend_epi32(_mm256_broadcastsi128_si256(load16(p)), _mm256_broadcastsi128_si256(load16(p + second)),
                              0xF0);
}

// ---- RGB to I420, AVX2: 32 pixels, 16 a lane

AVX2_INLINE __m256i luma_products(__m256i px, const Lane &pick)
{
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, lanes(pick)), lanes(luma_coef));
}
AVX2_INLINE __m256i chroma_products(__m256i px, const Lane &pick)
{
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, lanes(pick)), lanes(chroma_coef));
}
AVX2_INLINE __m256i sums(__m256i first, __m256i second)
{
    return _mm256_add_epi16(_mm256_unpacklo_epi64(first, second), _mm256_unpackhi_epi64(first, second));
}
AVX2_INLINE __m256i high_bytes(__m256i sums, const Lane &pick) { return _mm256_shuffle_epi8(sums, lanes(pick)); }

template <bool Chroma>
AVX2_INLINE void rgb_block_avx2(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    const __m256i p0 = halves(in, 48), p1 = halves(in + 12, 48), p2 = halves(in + 24, 48), p3 = halves(in + 32, 48);
    const __m256i l01 = sums(luma_products(p0, luma_pick), luma_products(p1, luma_pick));
    const __m256i l23 = sums(luma_products(p2, luma_pick), luma_products(p3, luma_pick_late));
    const __m256i luma = _mm256_or_si256(high_bytes(l01, luma_high_first), high_bytes(l23, luma_high_second));
    store32(y, _mm256_add_epi8(luma, _mm256_set1_epi8(16)));
    if constexpr (Chroma) {
        const __m256i c01 = sums(chroma_products(p0, chroma_pick), chroma_products(p1, chroma_pick));
        const __m256i c23 = sums(chroma_products(p2, chroma_pick), chroma_products(p3, chroma_pick_late));
        __m256i uv = _mm256_or_si256(high_bytes(c01, uv_high_first), high_bytes(c23, uv_high_second));
        uv = _mm256_xor_si256(uv, _mm256_set1_epi8(char(0x80)));
        uv = _mm256_permute4x64_epi64(uv, 0xD8);  // U0-7 V0-7 | U8-15 V8-15 to U0-15 | V0-15
        store16(u, _mm256_castsi256_si128(uv));
        store16(v, _mm256_extracti128_si256(uv, 1));
    }
}

// ---- I420 to RGB, AVX2: 32 pixels by 2 rows, 16 blocks

// The constants of the AVX2 I420 to RGB rows, made once before a row's loop: opaque, so that
// they stay in registers (or on the stack, as operands) instead of being built again in every
// turn, as the compiler otherwise does with only 16 vector registers (with AVX-512's 32 it keeps
// them in registers by itself).
struct Constants256 {
    __m256i k149, bias, odd_luma, pick[3], mask[3];  // mask[j]: the bytes i with i % 3 == j
};
AVX2_INLINE Constants256 constants256()
{
    const auto k = [](short value) AVX2_LAMBDA { return __m256i(opaque<W16>(value)); };
    const auto bytes = [](const Lane &l) AVX2_LAMBDA { return opaque(lanes(l)); };
    return {k(149 << 8),
            k(8192),
            k(short(0xFF00)),
            {bytes(pick_r), bytes(pick_g), bytes(pick_b)},
            {bytes(masks[0][0]), bytes(masks[0][1]), bytes(masks[0][2])}};
}

// 32 pixels of R, G, B in order to 96 bytes: each lane interleaves its 16 pixels as the 128-bit
// code does with blends, two a vector (output vector k takes channel c where i % 3 is
// (c - k) mod 3), then the lane halves are put in order.
AVX2_INLINE void interleave_avx2(__m256i r, __m256i g, __m256i b, const Constants256 &c, uint8_t *out)
{
    r = _mm256_shuffle_epi8(r, c.pick[0]);
    g = _mm256_shuffle_epi8(g, c.pick[1]);
    b = _mm256_shuffle_epi8(b, c.pick[2]);
    const auto mix = [&r, &g, &b, &c](int k) AVX2_LAMBDA {
        return _mm256_blendv_epi8(_mm256_blendv_epi8(r, g, c.mask[(4 - k) % 3]), b, c.mask[(5 - k) % 3]);
    };
    // o_k: bytes 16k to 16k + 15 in the low lane, 48 + 16k to 63 + 16k in the high one.
    const __m256i o0 = mix(0), o1 = mix(1), o2 = mix(2);
    store32(out, _mm256_permute2x128_si256(o0, o1, 0x20));
    store32(out + 32, _mm256_permute2x128_si256(o2, o0, 0x30));
    store32(out + 64, _mm256_permute2x128_si256(o1, o2, 0x31));
}

// 32 pixels of one row, 16 a lane as in the 128-bit code (channel_bytes in colour_x86_128.hpp):
// packing puts pixels 0-15 in the low lane and 16-31 in the high one, each lane's even pixels
// first, as interleave_avx2 takes them.
AVX2_INLINE void i420_pixels_avx2(const uint8_t *y, const Terms<W16> &t, const Constants256 &c, uint8_t *out)
{
    const __m256i luma = load32(y);
    const __m256i even = _mm256_sub_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(luma, 8), c.k149), c.bias);
    const __m256i odd = _mm256_sub_epi16(_mm256_mulhi_epu16(_mm256_and_si256(luma, c.odd_luma), c.k149), c.bias);
    const auto sat = [](__m256i y149, W16 x, int shift) AVX2_LAMBDA {
        return _mm256_srai_epi16(_mm256_adds_epi16(y149, __m256i(x)), shift);
    };
    const auto blue = [&t, &sat](__m256i y149) AVX2_LAMBDA { return sat(_mm256_srai_epi16(y149, 1), t.b, 6); };
    interleave_avx2(_mm256_packus_epi16(sat(even, t.r, 7), sat(odd, t.r, 7)),
                    _mm256_packus_epi16(sat(even, t.g, 7), sat(odd, t.g, 7)),
                    _mm256_packus_epi16(blue(even), blue(odd)), c, out);
}

// 32 pixels of rows y0 and, when Two, y1: 16 blocks.
template <bool Two>
AVX2_INLINE void i420_block_avx2(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                 const Constants256 &c, uint8_t *out0, uint8_t *out1)
{
    const Terms<W16> t = chroma_parts(W16(_mm256_cvtepu8_epi16(load16(u))), W16(_mm256_cvtepu8_epi16(load16(v))));
    i420_pixels_avx2(y0, t, c, out0);
    if constexpr (Two)
        i420_pixels_avx2(y1, t, c, out1);
}

// ---- Rows: blocks over the even part of the width, the last one ending at its end (and
// overlapping the one before), then the plain loop for an odd last column or a narrow row

template <bool Chroma>
AVX2_INLINE void rgb_block_at_avx2(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    prefetch(in, ahead);
    prefetch(in, ahead + 64);
    rgb_block_avx2<Chroma>(in, y, u, v);
}

// Two blocks a turn on pointers, as in the 128-bit rows; then a last whole block, and one
// ending at `even`.
template <bool Chroma>
AVX2 void rgb_blocks_avx2(const uint8_t *in, uint32_t even, uint8_t *y, uint8_t *u, uint8_t *v)
{
    const uint8_t *const in_end = in + 3 * size_t(even - even % 64);
    for (; in != in_end; in += 192, y += 64, u += Chroma ? 32 : 0, v += Chroma ? 32 : 0) {
        rgb_block_at_avx2<Chroma>(in, y, u, v);
        rgb_block_at_avx2<Chroma>(in + 96, y + 32, Chroma ? u + 16 : nullptr, Chroma ? v + 16 : nullptr);
    }
    uint32_t left = even % 64;
    if (left >= 32) {
        rgb_block_at_avx2<Chroma>(in, y, u, v);
        in += 96, y += 32, u += Chroma ? 16 : 0, v += Chroma ? 16 : 0, left -= 32;
    }
    if (left) {
        const uint32_t back = 32 - left;
        rgb_block_at_avx2<Chroma>(in - 3 * back, y - back, Chroma ? u - back / 2 : nullptr,
                                  Chroma ? v - back / 2 : nullptr);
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

// The pixels, an even number under `line`, before the first whose RGB starts a `line`-byte line:
// 3h = -address (mod line), with the inverse of 3 mod line; none for an odd address, which no
// even count aligns. The narrower rows convert them, so that the wide stores of the blocks
// after do not each straddle two lines (a bytes object's buffer, which a received frame is
// converted into, usually starts 48 bytes into one; straddling stores took up to 3 times as
// long).
inline uint32_t head_pixels(const uint8_t *out, unsigned line, unsigned inverse_of_3)
{
    const unsigned off = unsigned(reinterpret_cast<uintptr_t>(out) % line);
    return off % 2 ? 0 : (line - off) % line * inverse_of_3 % line;
}

// The blocks of one row (Two: of two rows) over n columns (even, 32 or more), on pointers: 128
// columns a turn, with the prefetches of their lines (two of each luma row, one of each chroma
// plane); then single blocks, the last ending at column n. (When not Two, y1 and out1 are never
// used: they only move along.)
template <bool Two>
AVX2 void i420_blocks_avx2(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t n,
                           uint8_t *out0, uint8_t *out1)
{
    const Constants256 c = constants256();
    const uint8_t *const y0_end = y0 + (n - n % 128);
    for (; y0 != y0_end; y0 += 128, y1 += 128, u += 64, v += 64, out0 += 384, out1 += 384) {
        prefetch(y0, ahead), prefetch(y0, ahead + 64);
        if constexpr (Two)
            prefetch(y1, ahead), prefetch(y1, ahead + 64);
        prefetch(u, ahead / 2), prefetch(v, ahead / 2);
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b)
            i420_block_avx2<Two>(y0 + 32 * b, y1 + 32 * b, u + 16 * b, v + 16 * b, c, out0 + 96 * b, out1 + 96 * b);
    }
    uint32_t left = n % 128;
    for (; left >= 32; left -= 32, y0 += 32, y1 += 32, u += 16, v += 16, out0 += 96, out1 += 96)
        i420_block_avx2<Two>(y0, y1, u, v, c, out0, out1);
    if (left) {
        const uint32_t back = 32 - left;
        i420_block_avx2<Two>(y0 - back, y1 - back, u - back / 2, v - back / 2, c, out0 - 3 * back, out1 - 3 * back);
    }
}

AVX2 void i420_row_avx2(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t width,
                        uint8_t *out0, uint8_t *out1) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 32)
        return avx::i420_row16<false>(y0, y1, u, v, width, out0, out1);
    uint32_t x = head_pixels(out0, 32, 11);
    if (even - x < 32)
        x = 0;
    if (x)
        avx::i420_row16<false>(y0, y1, u, v, x, out0, out1);
    if (out1)
        i420_blocks_avx2<true>(y0 + x, y1 + x, u + x / 2, v + x / 2, even - x, out0 + 3 * x, out1 + 3 * x);
    else
        i420_blocks_avx2<false>(y0 + x, y0 + x, u + x / 2, v + x / 2, even - x, out0 + 3 * x, out0 + 3 * x);
    i420_row(y0, y1, u, v, even, width, out0, out1);
}

// ---- RGB to I420, AVX-512 (BW, VBMI): 64 pixels, in three 64-byte loads. Two-source byte
// permutes lay out the R G and B G pairs of 32 pixels from the two loads that hold them; then
// the 128-bit code's products and sums, for every pixel (the chroma of the odd ones unused),
// and a permute of the high bytes of the sums into bytes in order.

using Lane64 = std::array<int8_t, 64>;

// Byte pairs (first, second channel) of pixels 0-31 of the 128 bytes starting `base` bytes
// into the row: pixel i at 3i.
constexpr Lane64 pair_pick(int first, int second)
{
    Lane64 pick{};
    for (int i = 0; i < 32; ++i)
        pick[2 * i] = int8_t(3 * i + first), pick[2 * i + 1] = int8_t(3 * i + second);
    return pick;
}
constexpr Lane64 rg_pairs = pair_pick(0, 1), bg_pairs = pair_pick(2, 1);
// The high bytes of the 16-bit sums of pixels 0-31 (first source) and 32-63 (second), in
// order; of the even pixels only, for the 32 blocks (the upper half then unused).
constexpr Lane64 high_pick(int step)
{
    Lane64 pick{};
    for (int i = 0; i < 64; ++i)
        pick[i] = int8_t(2 * step * i + 1 < 64 ? 2 * step * i + 1 : 64 + (2 * step * i + 1 - 64) % 64);
    return pick;
}
constexpr Lane64 luma_highs = high_pick(1), chroma_highs = high_pick(2);

template <typename T, size_t N>
AVX512_INLINE __m512i table(const std::array<T, N> &t)
{
    return _mm512_loadu_si512(t.data());
}
AVX512_INLINE __m512i coefficients(int8_t first, int8_t second)
{
    return _mm512_set1_epi16(short(uint16_t(uint8_t(first)) | uint16_t(uint8_t(second)) << 8));
}

template <bool Chroma>
AVX512_INLINE void rgb_block_avx512(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    const __m512i a0 = _mm512_loadu_si512(in), a1 = _mm512_loadu_si512(in + 64), a2 = _mm512_loadu_si512(in + 128);
    // Pixels 32-63 start at byte 96, 32 bytes into a1.
    const __m512i late_rg = _mm512_add_epi8(table(rg_pairs), _mm512_set1_epi8(32));
    const __m512i late_bg = _mm512_add_epi8(table(bg_pairs), _mm512_set1_epi8(32));
    const __m512i rg[2] = {_mm512_permutex2var_epi8(a0, table(rg_pairs), a1), _mm512_permutex2var_epi8(a1, late_rg, a2)};
    const __m512i bg[2] = {_mm512_permutex2var_epi8(a0, table(bg_pairs), a1), _mm512_permutex2var_epi8(a1, late_bg, a2)};
    __m512i luma[2];
    for (int h = 0; h < 2; ++h)
        luma[h] = _mm512_add_epi16(_mm512_maddubs_epi16(rg[h], coefficients(66, 60)),
                                   _mm512_maddubs_epi16(bg[h], coefficients(25, 69)));
    _mm512_storeu_si512(y, _mm512_add_epi8(_mm512_permutex2var_epi8(luma[0], table(luma_highs), luma[1]),
                                           _mm512_set1_epi8(16)));
    if constexpr (Chroma) {
        __m512i us[2], vs[2];
        for (int h = 0; h < 2; ++h) {
            us[h] = _mm512_add_epi16(_mm512_maddubs_epi16(rg[h], coefficients(-38, -74)),
                                     _mm512_maddubs_epi16(bg[h], coefficients(112, 0)));
            vs[h] = _mm512_add_epi16(_mm512_maddubs_epi16(rg[h], coefficients(112, -94)),
                                     _mm512_maddubs_epi16(bg[h], coefficients(-18, 0)));
        }
        const __m512i bias = _mm512_set1_epi8(char(0x80));
        const __m512i uu = _mm512_xor_si512(_mm512_permutex2var_epi8(us[0], table(chroma_highs), us[1]), bias);
        const __m512i vv = _mm512_xor_si512(_mm512_permutex2var_epi8(vs[0], table(chroma_highs), vs[1]), bias);
        _mm512_mask_storeu_epi8(u, 0xFFFFFFFF, uu);  // the low 32 bytes
        _mm512_mask_storeu_epi8(v, 0xFFFFFFFF, vv);
    }
}

// Each line of the block's input prefetched 8 KiB ahead, twice the 128-bit code's distance, as
// this code takes its input in faster.
template <bool Chroma>
AVX512_INLINE void rgb_block_at_avx512(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    for (int line = 0; line < 192; line += 64)
        prefetch(in, 2 * ahead + line);
    rgb_block_avx512<Chroma>(in, y, u, v);
}

template <bool Chroma>
AVX512 void rgb_blocks_avx512(const uint8_t *in, uint32_t even, uint8_t *y, uint8_t *u, uint8_t *v)
{
    for (uint32_t x = 0;; x += 64) {
        x = x + 64 > even ? even - 64 : x;
        rgb_block_at_avx512<Chroma>(in + 3 * size_t(x), y + x, Chroma ? u + x / 2 : nullptr,
                                    Chroma ? v + x / 2 : nullptr);
        if (x + 64 == even)
            break;
    }
}

AVX512 void rgb_row_avx512(const uint8_t *in, uint32_t width, uint8_t *y, uint8_t *u, uint8_t *v) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 64)
        return rgb_row_avx2(in, width, y, u, v);
    if (u)
        rgb_blocks_avx512<true>(in, even, y, u, v);
    else
        rgb_blocks_avx512<false>(in, even, y, u, v);
    rgb_row(in, even, width, y, u, v);
}

// ---- I420 to RGB, AVX-512 (BW for the 16-bit lanes, VBMI for the byte permutes): 64 pixels
// by 2 rows, 32 blocks, in the 128-bit code's lanes of even and odd pixels; two-source byte
// permutes take the packed R, G and B bytes straight to packed pixels.

// Where packus_epi16(even pixels, odd pixels) puts pixel n: it packs each 128-bit lane of the
// two on its own, 8 pixels from each, so that lane k holds pixels 16k to 16k + 15.
constexpr int packed_at(int n) { return 16 * (n / 16) + even_odd_at(n % 16); }
// Output vector k (bytes 64k to 64k + 63 of 192) from R and G (the index's bit 6 picks G), and
// from B where `blue` (as a bit mask) says so.
constexpr Lane64 pixel_pick(int k, bool from_blue)
{
    Lane64 pick{};
    for (int i = 0; i < 64; ++i) {
        const int at = 64 * k + i, channel = at % 3;
        pick[i] = int8_t(packed_at(at / 3) + (channel == 1 && !from_blue ? 64 : 0));
    }
    return pick;
}
constexpr uint64_t blue_bytes(int k)
{
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= uint64_t((64 * k + i) % 3 == 2) << i;
    return mask;
}
constexpr Lane64 rg_picks[3] = {pixel_pick(0, false), pixel_pick(1, false), pixel_pick(2, false)};
constexpr Lane64 b_picks[3] = {pixel_pick(0, true), pixel_pick(1, true), pixel_pick(2, true)};
constexpr uint64_t b_masks[3] = {blue_bytes(0), blue_bytes(1), blue_bytes(2)};
AVX512_INLINE __m512i load64(const void *p) { return _mm512_loadu_si512(p); }
AVX512_INLINE W32 widen(const uint8_t *p)
{
    return (W32)_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// One row of 64 pixels, the arithmetic of the 128-bit code (channel_bytes in colour_x86_128.hpp).
AVX512_INLINE void i420_pixels_avx512(const uint8_t *y, const Terms<W32> &t, uint8_t *out)
{
    const __m512i luma = load64(y), k149 = _mm512_set1_epi16(149 << 8), bias = _mm512_set1_epi16(8192);
    const __m512i even = _mm512_sub_epi16(_mm512_mulhi_epu16(_mm512_slli_epi16(luma, 8), k149), bias);
    const __m512i odd =
        _mm512_sub_epi16(_mm512_mulhi_epu16(_mm512_and_si512(luma, _mm512_set1_epi16(short(0xFF00))), k149), bias);
    const auto sat = [](__m512i y149, W32 x, int shift) AVX512_LAMBDA {
        return _mm512_srai_epi16(_mm512_adds_epi16(y149, __m512i(x)), shift);
    };
    const auto blue = [&t, &sat](__m512i y149) AVX512_LAMBDA { return sat(_mm512_srai_epi16(y149, 1), t.b, 6); };
    const __m512i r = _mm512_packus_epi16(sat(even, t.r, 7), sat(odd, t.r, 7));
    const __m512i g = _mm512_packus_epi16(sat(even, t.g, 7), sat(odd, t.g, 7));
    const __m512i b = _mm512_packus_epi16(blue(even), blue(odd));
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
        const __m512i rg = _mm512_permutex2var_epi8(r, load64(rg_picks[k].data()), g);
        _mm512_storeu_si512(out + 64 * k, _mm512_mask_permutexvar_epi8(rg, b_masks[k], load64(b_picks[k].data()), b));
    }
}

// 64 pixels of rows y0 and, when Two, y1: 32 blocks.
template <bool Two>
AVX512_INLINE void i420_block_avx512(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                     uint8_t *out0, uint8_t *out1)
{
    const Terms<W32> t = chroma_parts(widen(u), widen(v));
    i420_pixels_avx512(y0, t, out0);
    if constexpr (Two)
        i420_pixels_avx512(y1, t, out1);
}

// The blocks as in i420_blocks_avx2, two a turn, their planes prefetched twice the 128-bit
// code's distance ahead, as in the RGB to I420 rows: half of it was no faster on distinct 1080p
// frames and up to 8 % slower (shorter distances cost more).
template <bool Two>
AVX512 void i420_blocks_avx512(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t n,
                               uint8_t *out0, uint8_t *out1)
{
    const uint8_t *const y0_end = y0 + (n - n % 128);
    for (; y0 != y0_end; y0 += 128, y1 += 128, u += 64, v += 64, out0 += 384, out1 += 384) {
        prefetch(y0, 2 * ahead), prefetch(y0, 2 * ahead + 64);
        if constexpr (Two)
            prefetch(y1, 2 * ahead), prefetch(y1, 2 * ahead + 64);
        prefetch(u, ahead), prefetch(v, ahead);
        i420_block_avx512<Two>(y0, y1, u, v, out0, out1);
        i420_block_avx512<Two>(y0 + 64, y1 + 64, u + 32, v + 32, out0 + 192, out1 + 192);
    }
    uint32_t left = n % 128;
    if (left >= 64) {
        i420_block_avx512<Two>(y0, y1, u, v, out0, out1);
        y0 += 64, y1 += 64, u += 32, v += 32, out0 += 192, out1 += 192, left -= 64;
    }
    if (left) {
        const uint32_t back = 64 - left;
        i420_block_avx512<Two>(y0 - back, y1 - back, u - back / 2, v - back / 2, out0 - 3 * back, out1 - 3 * back);
    }
}

AVX512 void i420_row_avx512(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t width,
                            uint8_t *out0, uint8_t *out1) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 64)
        return i420_row_avx2(y0, y1, u, v, width, out0, out1);
    uint32_t x = head_pixels(out0, 64, 43);
    if (even - x < 64)
        x = 0;
    if (x)
        i420_row_avx2(y0, y1, u, v, x, out0, out1);
    if (out1)
        i420_blocks_avx512<true>(y0 + x, y1 + x, u + x / 2, v + x / 2, even - x, out0 + 3 * x, out1 + 3 * x);
    else
        i420_blocks_avx512<false>(y0 + x, y0 + x, u + x / 2, v + x / 2, even - x, out0 + 3 * x, out0 + 3 * x);
    i420_row(y0, y1, u, v, even, width, out0, out1);
}

// ---- Frames: those of large_frame_bytes() or more (colour_paths.hpp) whose every vector store is
// aligned for a non-temporal one take the Large rows in the 128-bit paths. That takes rows of
// whole 16-pixel blocks, and planes and strides aligned to 16 bytes (RGB, luma) and 8 (chroma).
bool aligned(const void *p, ptrdiff_t stride, unsigned to)
{
    return reinterpret_cast<uintptr_t>(p) % to == 0 && stride % ptrdiff_t(to) == 0;
}

bool large(uint32_t width, uint32_t height)
{
    return width % 16 == 0 && size_t(width) * height * 9 / 2 >= large_frame_bytes();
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

// The AVX-512 and AVX2 rows, their input prefetched, stay faster than the streamed 128-bit rows
// on frames too large for the caches too (distinct 1080p frames, large-frame threshold 8 MiB:
// to I420 369 against 439 µs with AVX2, to RGB 414 against 815; bench/colour.py), so they take
// their own rows at every size.
void rgb_to_i420_avx512(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *y, ptrdiff_t y_stride,
                        uint8_t *u, ptrdiff_t u_stride, uint8_t *v, ptrdiff_t v_stride) noexcept
{
    rgb_frame<rgb_row_avx512>(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
}

void i420_to_rgb_avx512(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                        ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    i420_frame<i420_row_avx512>(y, y_stride, u, u_stride, v, v_stride, width, height, rgb);
}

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
    rgb_frame<rgb_row_avx2>(rgb, width, height, y, y_stride, u, u_stride, v, v_stride);
}

void i420_to_rgb_avx2(const uint8_t *y, ptrdiff_t y_stride, const uint8_t *u, ptrdiff_t u_stride, const uint8_t *v,
                      ptrdiff_t v_stride, uint32_t width, uint32_t height, uint8_t *rgb) noexcept
{
    i420_frame<i420_row_avx2>(y, y_stride, u, u_stride, v, v_stride, width, height, rgb);
}

}  // namespace colour
#endif
