// The 128-bit forms of the colour conversions, included by colour_x86.cpp once for each
// instruction set they are built for (LANES128, a target attribute), inside a namespace of
// its own: SSSE3, and the same code in AVX's three-operand encoding, which saves the register
// copies of the two-operand SSE forms. The shared constants come from the includer.

LANES128 inline __m128i lane(const Lane &bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(&bytes)); }
LANES128 inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
LANES128 inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
LANES128 inline void store16(uint8_t *p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x); }
LANES128 inline void store8(uint8_t *p, __m128i x) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), x); }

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

template <bool Chroma>
LANES128 inline void rgb_block(const uint8_t *in, uint8_t *y, uint8_t *u, uint8_t *v)
{
    // Groups of 4 pixels at bytes 0, 12, 24, 36; the last loaded from byte 32 (its pixels 4 bytes
    // in), not to read past 48.
    const __m128i p0 = load16(in), p1 = load16(in + 12), p2 = load16(in + 24), p3 = load16(in + 32);
    // Luma sums up to 56100: exact as unsigned 16-bit, shifted logically.
    const __m128i l01 = _mm_srli_epi16(sums(luma_products(p0), luma_products(p1)), 8);
    const __m128i l23 = _mm_srli_epi16(sums(luma_products(p2), luma_products(p3, luma_pick_late)), 8);
    store16(y, _mm_add_epi8(_mm_packus_epi16(l01, l23), _mm_set1_epi8(16)));
    if constexpr (Chroma) {
        // U0 U1 V0 V1 U2 U3 V2 V3 and U4 ... V7, within the signed 16-bit range.
        const __m128i c01 = _mm_srai_epi16(sums(chroma_products(p0), chroma_products(p1)), 8);
        const __m128i c23 = _mm_srai_epi16(sums(chroma_products(p2), chroma_products(p3, chroma_pick_late)), 8);
        // Signed bytes from -112 to 111; flipping the top bit adds 128.
        __m128i uv = _mm_shuffle_epi8(_mm_packs_epi16(c01, c23), lane(split_uv));
        uv = _mm_xor_si128(uv, _mm_set1_epi8(char(0x80)));
        store8(u, uv);
        _mm_storeh_pd(reinterpret_cast<double *>(v), _mm_castsi128_pd(uv));
    }
}

// ---- I420 to RGB: 16 pixels by 2 rows

// Interleaves R, G, B of 16 pixels into out[0..47].
LANES128 inline void interleave(__m128i r, __m128i g, __m128i b, uint8_t *out)
{
    r = _mm_shuffle_epi8(r, lane(pick_r));
    g = _mm_shuffle_epi8(g, lane(pick_g));
    b = _mm_shuffle_epi8(b, lane(pick_b));
    for (int k = 0; k < 3; ++k)
        store16(out + 16 * k, _mm_or_si128(_mm_or_si128(_mm_and_si128(r, lane(masks[k][0])),
                                                        _mm_and_si128(g, lane(masks[k][1]))),
                                           _mm_and_si128(b, lane(masks[k][2]))));
}

struct Terms {
    __m128i r, g, b;  // 8 blocks, 16-bit
};

// sign(d) * floor(|d| * c / 256), given |d| * 256 and a value with the sign of d.
LANES128 inline __m128i truncated(__m128i abs_shifted, __m128i sign, int c)
{
    return _mm_sign_epi16(_mm_mulhi_epu16(abs_shifted, _mm_set1_epi16(short(c))), sign);
}

LANES128 inline Terms terms(const uint8_t *u, const uint8_t *v)
{
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi8(char(0x80));
    const __m128i du = _mm_xor_si128(load8(u), bias), dv = _mm_xor_si128(load8(v), bias);  // signed bytes
    // d * 256 carries the sign of d; |d| * 256 (up to 32768) the magnitude.
    const __m128i su = _mm_unpacklo_epi8(zero, du), sv = _mm_unpacklo_epi8(zero, dv);
    const __m128i au = _mm_unpacklo_epi8(zero, _mm_abs_epi8(du)), av = _mm_unpacklo_epi8(zero, _mm_abs_epi8(dv));
    const __m128i g = _mm_sub_epi16(_mm_sub_epi16(zero, truncated(av, sv, 179)), truncated(au, su, 86));
    return {truncated(av, sv, 351), g, truncated(au, su, 444)};
}

// The terms of 16 blocks, first (blocks 0-7) and second (8-15).
LANES128 inline void terms16(const uint8_t *u, const uint8_t *v, Terms &first, Terms &second)
{
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi8(char(0x80));
    const __m128i du = _mm_xor_si128(load16(u), bias), dv = _mm_xor_si128(load16(v), bias);  // signed bytes
    const __m128i abs_u = _mm_abs_epi8(du), abs_v = _mm_abs_epi8(dv);
    {
        const __m128i su = _mm_unpacklo_epi8(zero, du), sv = _mm_unpacklo_epi8(zero, dv);
        const __m128i au = _mm_unpacklo_epi8(zero, abs_u), av = _mm_unpacklo_epi8(zero, abs_v);
        const __m128i g = _mm_sub_epi16(_mm_sub_epi16(zero, truncated(av, sv, 179)), truncated(au, su, 86));
        first = {truncated(av, sv, 351), g, truncated(au, su, 444)};
    }
    {
        const __m128i su = _mm_unpackhi_epi8(zero, du), sv = _mm_unpackhi_epi8(zero, dv);
        const __m128i au = _mm_unpackhi_epi8(zero, abs_u), av = _mm_unpackhi_epi8(zero, abs_v);
        const __m128i g = _mm_sub_epi16(_mm_sub_epi16(zero, truncated(av, sv, 179)), truncated(au, su, 86));
        second = {truncated(av, sv, 351), g, truncated(au, su, 444)};
    }
}

// One row of 16 pixels: lumas at y, terms doubled per pixel in lo (pixels 0-7) and hi (8-15).
LANES128 inline void i420_pixels(const uint8_t *y, const Terms &lo, const Terms &hi, uint8_t *out)
{
    const __m128i luma = load16(y), zero = _mm_setzero_si128();
    const __m128i l0 = _mm_unpacklo_epi8(luma, zero), l1 = _mm_unpackhi_epi8(luma, zero);
    interleave(_mm_packus_epi16(_mm_add_epi16(l0, lo.r), _mm_add_epi16(l1, hi.r)),
               _mm_packus_epi16(_mm_add_epi16(l0, lo.g), _mm_add_epi16(l1, hi.g)),
               _mm_packus_epi16(_mm_add_epi16(l0, lo.b), _mm_add_epi16(l1, hi.b)), out);
}

LANES128 inline void i420_block(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                uint8_t *out0, uint8_t *out1)
{
    const Terms t = terms(u, v);
    const Terms lo = {_mm_unpacklo_epi16(t.r, t.r), _mm_unpacklo_epi16(t.g, t.g), _mm_unpacklo_epi16(t.b, t.b)};
    const Terms hi = {_mm_unpackhi_epi16(t.r, t.r), _mm_unpackhi_epi16(t.g, t.g), _mm_unpackhi_epi16(t.b, t.b)};
    i420_pixels(y0, lo, hi, out0);
    if (out1)
        i420_pixels(y1, lo, hi, out1);
}

LANES128 inline void i420_pixels2(const uint8_t *y0, const uint8_t *y1, const Terms &t, uint8_t *out0, uint8_t *out1)
{
    const Terms lo = {_mm_unpacklo_epi16(t.r, t.r), _mm_unpacklo_epi16(t.g, t.g), _mm_unpacklo_epi16(t.b, t.b)};
    const Terms hi = {_mm_unpackhi_epi16(t.r, t.r), _mm_unpackhi_epi16(t.g, t.g), _mm_unpackhi_epi16(t.b, t.b)};
    i420_pixels(y0, lo, hi, out0);
    if (out1)
        i420_pixels(y1, lo, hi, out1);
}

// 32 pixels by 2 rows: one load of each chroma plane for both halves.
LANES128 inline void i420_block32(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v,
                                  uint8_t *out0, uint8_t *out1)
{
    Terms first, second;
    terms16(u, v, first, second);
    i420_pixels2(y0, y1, first, out0, out1);
    i420_pixels2(y0 + 16, out1 ? y1 + 16 : nullptr, second, out0 + 48, out1 ? out1 + 48 : nullptr);
}

// ---- Rows: blocks over the even part of the width, the last one ending at its end (and
// overlapping the one before), then the plain loop for an odd last column or a narrow row

template <bool Chroma>
LANES128 void rgb_blocks(const uint8_t *in, uint32_t even, uint8_t *y, uint8_t *u, uint8_t *v)
{
    for (uint32_t x = 0;; x += 16) {
        x = x + 16 > even ? even - 16 : x;
        rgb_block<Chroma>(in + 3 * x, y + x, Chroma ? u + x / 2 : nullptr, Chroma ? v + x / 2 : nullptr);
        if (x + 16 == even)
            return;
    }
}

LANES128 void rgb_row16(const uint8_t *in, uint32_t width, uint8_t *y, uint8_t *u, uint8_t *v) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 16)
        return rgb_row(in, 0, width, y, u, v);
    if (u)
        rgb_blocks<true>(in, even, y, u, v);
    else
        rgb_blocks<false>(in, even, y, u, v);
    rgb_row(in, even, width, y, u, v);
}

LANES128 void i420_row16(const uint8_t *y0, const uint8_t *y1, const uint8_t *u, const uint8_t *v, uint32_t width,
                         uint8_t *out0, uint8_t *out1) noexcept
{
    const uint32_t even = width & ~1u;
    if (even < 16)
        return i420_row(y0, y1, u, v, 0, width, out0, out1);
    uint32_t x = 0;
    for (; x + 32 <= even; x += 32)
        i420_block32(y0 + x, out1 ? y1 + x : nullptr, u + x / 2, v + x / 2, out0 + 3 * x,
                     out1 ? out1 + 3 * x : nullptr);
    // Under 32 columns left: one or two blocks of 16, the last ending at `even`.
    if (x + 16 < even)
        i420_block(y0 + x, out1 ? y1 + x : nullptr, u + x / 2, v + x / 2, out0 + 3 * x, out1 ? out1 + 3 * x : nullptr);
    if (x < even) {
        x = even - 16;
        i420_block(y0 + x, out1 ? y1 + x : nullptr, u + x / 2, v + x / 2, out0 + 3 * x, out1 ? out1 + 3 * x : nullptr);
    }
    i420_row(y0, y1, u, v, even, width, out0, out1);
}
