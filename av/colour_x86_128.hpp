// The 128-bit forms of the colour conversions, included by colour_x86.cpp once for each
// instruction set they are built for (LANES128, a target attribute), inside a namespace of
// its own: SSSE3, and the same code in AVX's three-operand encoding, which saves the register
// copies of the two-operand SSE forms, with blends (`blends`) where SSE4.1 has them. The
// shared constants come from the includer.

LANES128 inline __m128i lane(const Lane &bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(&bytes)); }
LANES128 inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
LANES128 inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
LANES128 inline void store16(uint8_t *p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x); }
LANES128 inline void store8(uint8_t *p, __m128i x) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), x); }

// Stores of the output; when Stream, non-temporal ones (movntdq, movnti), which write past the
// caches without first reading the lines: for frames too large to stay cached. A 16-byte one
// needs a 16-byte aligned address, an 8-byte one an 8-byte aligned address.
template <bool Stream>
LANES128 inline void put16(uint8_t *p, __m128i x)
{
    if constexpr (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), x);
    else
        store16(p, x);
}
// The low 8 bytes of x, or the high 8.
template <bool Stream, bool High = false>
LANES128 inline void put8(uint8_t *p, __m128i x)
{
#ifdef __x86_64__
    if constexpr (Stream) {
        _mm_stream_si64(reinterpret_cast<long long *>(p), _mm_cvtsi128_si64(High ? _mm_unpackhi_epi64(x, x) : x));
        return;
    }
#endif
    if constexpr (High)
        _mm_storeh_pi(reinterpret_cast<__m64 *>(p), _mm_castsi128_ps(x));  // movhps: any alignment
    else
        store8(p, x);
}

// ---- RGB to I420: 16 pixels

// Per group of 4 pixels (px[0..11]) the two products of each luma, A = 66R + 60G for the four
// then B = 25B + 69G, and the four of each of the two chroma pixels 0 and 2: -38R - 74G, then
// 112R - 94G, 112B and -18B; with the products of the next group, unpacking the low and the high
// halves lines up the products of one sum.
LANES128 inline __m128i luma_products(__m128i px, const Lane &pick = luma_pick)
{
    return _mm_maddubs_epi16(_mm_shuffle_epi8(px, lane(pick)), lane(luma_coef));
}
LANES128 inline __m128i chroma_products(__m128i px, const Lane &pick = chroma_pick)
{
    return _mm_maddubs_epi16(_mm_shuffle_epi8(px, lane(pick)), lane(chroma_coef));
}
LANES128 inline __m128i sums(__m128i first, __m128i second)
{
    return _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
}

LANES128 inline __m128i high_bytes(__m128i sums, const Lane &pick) { return _mm_shuffle_epi8(sums, lane(pick)); }

template <bool Chroma, bool Large>
LANES128 inline void rgb_block(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    // Groups of 4 pixels at bytes 0, 12, 24, 36; the last loaded from byte 32 (its pixels 4 bytes
    // in), not to read past 48.
    const __m128i p0 = load16(in), p1 = load16(in + 12), p2 = load16(in + 24), p3 = load16(in + 32);
    // Luma sums up to 56100: exact as unsigned 16-bit, their high bytes the shifted sums.
    const __m128i l01 = sums(luma_products(p0), luma_products(p1));
    const __m128i l23 = sums(luma_products(p2), luma_products(p3, luma_pick_late));
    const __m128i luma = _mm_or_si128(high_bytes(l01, luma_high_first), high_bytes(l23, luma_high_second));
    put16<Large>(y, _mm_add_epi8(luma, _mm_set1_epi8(16)));
    if constexpr (Chroma) {
        // U0 U1 V0 V1 U2 U3 V2 V3 and U4 ... V7, within the signed 16-bit range: their high bytes
        // are the sums shifted arithmetically, signed bytes from -112 to 111.
        const __m128i c01 = sums(chroma_products(p0), chroma_products(p1));
        const __m128i c23 = sums(chroma_products(p2), chroma_products(p3, chroma_pick_late));
        __m128i uv = _mm_or_si128(high_bytes(c01, uv_high_first), high_bytes(c23, uv_high_second));
        uv = _mm_xor_si128(uv, _mm_set1_epi8(char(0x80)));  // flipping the top bit adds 128
        put8<Large>(u, uv);
        put8<Large, true>(v, uv);
    }
}

// ---- I420 to RGB: 16 or 32 pixels by 2 rows
//
// The 16-bit arithmetic of Terms in colour_x86.cpp, each part from U and V in the high bytes of
// the lanes (256U, 256V, an unpack with zero as the low bytes) by one pmulhuw each, exact for
// these factors: R: 409V >> 1 - 20304, G: 25584 - 50U - 104V, B: t + 4096 = 129U - 13576.
struct Parts {
    __m128i r, g, b;
};
LANES128 ALWAYS inline Parts chroma_parts(__m128i u_high, __m128i v_high)
{
    const auto times = [](__m128i x_high, int factor) LANES128 ALWAYS {
        return _mm_mulhi_epu16(x_high, _mm_set1_epi16(short(factor)));
    };
    return {_mm_add_epi16(times(v_high, 409 << 7), _mm_set1_epi16(-20304)),
            _mm_sub_epi16(_mm_set1_epi16(25584), _mm_add_epi16(times(u_high, 50 << 8), times(v_high, 104 << 8))),
            _mm_add_epi16(times(u_high, 129 << 8), _mm_set1_epi16(-13576))};
}

// Interleaves R, G, B of 16 pixels into out[0..47]: output vector k (bytes 16k to 16k + 15)
// takes each byte from the shuffled channel its mask selects. With blends (pblendvb, in AVX's
// encoding) two a vector; in the SSSE3 code, which has none, R with the bits where it differs
// from G or B put right under masks, and the third vector the xor of the other two and of the
// three channels (each position takes each channel once over the three): 13 operations.
template <bool Large>
LANES128 ALWAYS inline void interleave(__m128i r, __m128i g, __m128i b, uint8_t *out)
{
    r = _mm_shuffle_epi8(r, lane(pick_r));
    g = _mm_shuffle_epi8(g, lane(pick_g));
    b = _mm_shuffle_epi8(b, lane(pick_b));
    const auto mix = [](__m128i r, __m128i g, __m128i b, const Lane(&mask)[3]) LANES128 ALWAYS {
        return _mm_blendv_epi8(_mm_blendv_epi8(r, g, lane(mask[1])), b, lane(mask[2]));
    };
    const auto flip = [](__m128i r, __m128i rg, __m128i rb, const Lane(&mask)[3]) LANES128 ALWAYS {
        return _mm_xor_si128(r, _mm_xor_si128(_mm_and_si128(rg, lane(mask[1])), _mm_and_si128(rb, lane(mask[2]))));
    };
    __m128i o0, o1, o2;
    if constexpr (blends) {
        o0 = mix(r, g, b, masks[0]), o1 = mix(r, g, b, masks[1]), o2 = mix(r, g, b, masks[2]);
    } else {
        const __m128i rg = _mm_xor_si128(r, g), rb = _mm_xor_si128(r, b);
        o0 = flip(r, rg, rb, masks[0]), o1 = flip(r, rg, rb, masks[1]);
        o2 = _mm_xor_si128(_mm_xor_si128(o0, o1), _mm_xor_si128(rg, b));
    }
    put16<Large>(out, o0);
    put16<Large>(out + 16, o1);
    put16<Large>(out + 32, o2);
}

// The channels of 16 pixels of one row from their luma and the parts of their 8 blocks: lanes
// of the even pixels and of the odd ones, packed to bytes.
struct Bytes {
    __m128i r, g, b;
};
LANES128 ALWAYS inline Bytes channel_bytes(const uint8_t *y, const Parts &t)
{
    const __m128i luma = load16(y), k = _mm_set1_epi16(149 << 8), bias = _mm_set1_epi16(8192);
    const __m128i even = _mm_sub_epi16(_mm_mulhi_epu16(_mm_slli_epi16(luma, 8), k), bias);
    const __m128i odd = _mm_sub_epi16(_mm_mulhi_epu16(_mm_and_si128(luma, _mm_set1_epi16(short(0xFF00))), k), bias);
    const auto sat = [](__m128i y149, __m128i x, int shift) LANES128 ALWAYS {
        return _mm_srai_epi16(_mm_adds_epi16(y149, x), shift);
    };
    const auto blue = [&t, &sat](__m128i y149) LANES128 ALWAYS { return sat(_mm_srai_epi16(y149, 1), t.b, 6); };
    return {_mm_packus_epi16(sat(even, t.r, 7), sat(odd, t.r, 7)), _mm_packus_epi16(sat(even, t.g, 7), sat(odd, t.g, 7)),
            _mm_packus_epi16(blue(even), blue(odd))};
}

template <bool Large>
LANES128 ALWAYS inline void i420_pixels(const uint8_t *y, const Parts &t, uint8_t *out)
{
    const Bytes c = channel_bytes(y, t);
    interleave<Large>(c.r, c.g, c.b, out);
}

// 16 pixels of rows y0 and, when Two, y1 with the 8 blocks of t.
template <bool Large, bool Two>
LANES128 ALWAYS inline void i420_half(const uint8_t *y0, const uint8_t *y1, const Parts &t, uint8_t *out0, uint8_t *out1)
{
    i420_pixels<Large>(y0, t, out0);
    if constexpr (Two)
        i420_pixels<Large>(y1, t, out1);
}

template <bool Large, bool Two>
LANES128 ALWAYS inline void i420_block(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                uint8_t *out0, uint8_t *out1)
{
    const __m128i zero = _mm_setzero_si128();
    i420_half<Large, Two>(y0, y1, chroma_parts(_mm_unpacklo_epi8(zero, load8(u)), _mm_unpacklo_epi8(zero, load8(v))),
                          out0, out1);
}

// 32 pixels by 2 rows: one load of each chroma plane for both halves.
template <bool Large, bool Two>
LANES128 ALWAYS inline void i420_block32(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                  uint8_t *out0, uint8_t *out1)
{
    const __m128i zero = _mm_setzero_si128(), uu = load16(u), vv = load16(v);
    i420_half<Large, Two>(y0, y1, chroma_parts(_mm_unpacklo_epi8(zero, uu), _mm_unpacklo_epi8(zero, vv)), out0, out1);
    i420_half<Large, Two>(y0 + 16, y1 + 16, chroma_parts(_mm_unpackhi_epi8(zero, uu), _mm_unpackhi_epi8(zero, vv)),
                          out0 + 48, out1 + 48);
}

// ---- Rows: blocks over the even part of the width, the last one ending at its end (and
// overlapping the one before), then the plain loop for an odd last column or a narrow row.
// Large: a frame that does not stay in the caches (the caller has checked that every vector
// store is aligned for a non-temporal one, see colour_x86.cpp), its output streamed out. The
// input is prefetched some rows' worth ahead, which the hardware prefetchers do not reach by
// themselves, at every size: it pays from frames of 640x480 coming from memory (I420 to RGB of
// distinct 1280x720 frames about a fifth faster) and costs next to nothing on those that stay
// cached.
constexpr int ahead = 4096;  // bytes of RGB; half that of luma, a quarter of chroma

template <bool Chroma, bool Large>
LANES128 inline void rgb_block_at(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    prefetch(in, ahead);
    rgb_block<Chroma, Large>(in, y, u, v);
}

// Two blocks a turn, on pointers: half the loop's own instructions per pixel, which count at
// about 0.6 cycles a pixel. Then a last whole block when they are odd in number, and one ending
// at `even`.
template <bool Chroma, bool Large>
LANES128 void rgb_blocks(const uint8_t *in, uint32_t even, uint8_t *y, uint8_t *u, uint8_t *v)
{
    const uint8_t *const in_end = in + 3 * size_t(even - even % 32);
    for (; in != in_end; in += 96, y += 32, u += Chroma ? 16 : 0, v += Chroma ? 16 : 0) {
        rgb_block_at<Chroma, Large>(in, y, u, v);
        rgb_block_at<Chroma, Large>(in + 48, y + 16, Chroma ? u + 8 : nullptr, Chroma ? v + 8 : nullptr);
    }
    uint32_t left = even % 32;
    if (left >= 16) {
        rgb_block_at<Chroma, Large>(in, y, u, v);
        in += 48, y += 16, u += Chroma ? 8 : 0, v += Chroma ? 8 : 0, left -= 16;
    }
    if (left) {
        const uint32_t back = 16 - left;
        rgb_block_at<Chroma, Large>(in - 3 * back, y - back, Chroma ? u - back / 2 : nullptr,
                                    Chroma ? v - back / 2 : nullptr);
    }
}

template <bool Large>
LANES128 void rgb_row16(const uint8_t *in, uint32_t width, uint8_t *y, uint8_t *u, uint8_t *v) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 16)
        return rgb_row(in, 0, width, y, u, v);
    if (u)
        rgb_blocks<true, Large>(in, even, y, u, v);
    else
        rgb_blocks<false, Large>(in, even, y, u, v);
    rgb_row(in, even, width, y, u, v);
}

// The blocks of one row (Two: of two rows) over `even` columns, on pointers: under 32 columns
// left, one or two blocks of 16, the last ending at `even`. (When not Two, y1 and out1 are
// never used: they only move along.)
template <bool Large, bool Two>
LANES128 void i420_blocks(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t even,
                          uint8_t *out0, uint8_t *out1)
{
    const uint8_t *const y0_end = y0 + (even - even % 32);
    for (uint32_t x = 0; y0 != y0_end; y0 += 32, y1 += 32, u += 16, v += 16, out0 += 96, out1 += 96, x += 32) {
        prefetch(y0, ahead / 2);
        if constexpr (Two)
            prefetch(y1, ahead / 2);
        if (x % 128 == 0)
            prefetch(u, ahead / 4), prefetch(v, ahead / 4);
        i420_block32<Large, Two>(y0, y1, u, v, out0, out1);
    }
    uint32_t left = even % 32;
    if (left > 16) {
        i420_block<Large, Two>(y0, y1, u, v, out0, out1);
        y0 += 16, y1 += 16, u += 8, v += 8, out0 += 48, out1 += 48, left -= 16;
    }
    if (left) {
        const uint32_t back = 16 - left;
        i420_block<Large, Two>(y0 - back, y1 - back, u - back / 2, v - back / 2, out0 - 3 * back, out1 - 3 * back);
    }
}

template <bool Large>
LANES128 void i420_row16(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t width,
                         uint8_t *out0, uint8_t *out1) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 16)
        return i420_row(y0, y1, u, v, 0, width, out0, out1);
    if (out1)
        i420_blocks<Large, true>(y0, y1, u, v, even, out0, out1);
    else
        i420_blocks<Large, false>(y0, y0, u, v, even, out0, out0);
    i420_row(y0, y1, u, v, even, width, out0, out1);
}
