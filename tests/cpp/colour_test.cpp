#include "../../av/colour.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Planes with a stride and guard bytes around them, to see strides honoured and nothing
// written outside the plane.
struct Plane {
    uint32_t cols, rows;
    ptrdiff_t stride;
    Bytes data;
    static constexpr size_t guard = 16;
    static constexpr uint8_t fill = 0xA5;

    Plane(uint32_t c, uint32_t r, ptrdiff_t pad = 0) : cols(c), rows(r), stride(ptrdiff_t(c) + pad),
        data(size_t(stride) * r + 2 * guard, fill) {}
    uint8_t *origin() { return data.data() + guard; }
    uint8_t &at(uint32_t row, uint32_t col) { return origin()[ptrdiff_t(row) * stride + col]; }
    Bytes packed()
    {
        Bytes out;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < cols; ++c)
                out.push_back(at(r, c));
        return out;
    }
    // Guards and row padding untouched.
    bool only_plane_written()
    {
        for (size_t i = 0; i < data.size(); ++i) {
            ptrdiff_t off = ptrdiff_t(i) - ptrdiff_t(guard);
            bool inside = off >= 0 && off < stride * ptrdiff_t(rows) && off % stride < ptrdiff_t(cols);
            if (!inside && data[i] != fill)
                return false;
        }
        return true;
    }
};

struct I420 {
    Plane y, u, v;
    I420(uint32_t w, uint32_t h, ptrdiff_t pad = 0)
        : y(w, h, pad), u((w + 1) / 2, (h + 1) / 2, pad), v((w + 1) / 2, (h + 1) / 2, pad) {}
};

I420 to_i420(const Bytes &rgb, uint32_t w, uint32_t h, ptrdiff_t pad = 0)
{
    I420 img(w, h, pad);
    rgb_to_i420(rgb.data(), w, h, img.y.origin(), img.y.stride, img.u.origin(), img.u.stride, img.v.origin(),
                img.v.stride);
    return img;
}

Bytes to_rgb(I420 &img, uint32_t w, uint32_t h)
{
    Bytes rgb(size_t(w) * h * 3 + 8, 0xEE);
    i420_to_rgb(img.y.origin(), img.y.stride, img.u.origin(), img.u.stride, img.v.origin(), img.v.stride, w, h,
                rgb.data());
    for (size_t i = size_t(w) * h * 3; i < rgb.size(); ++i)
        EXPECT_EQ(rgb[i], 0xEE) << "written past the frame at " << i;
    rgb.resize(size_t(w) * h * 3);
    return rgb;
}

// An I420 image with one chroma sample for the whole (at most 2x2) frame.
I420 block(uint32_t w, uint32_t h, const Bytes &lumas, uint8_t u, uint8_t v)
{
    I420 img(w, h);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c)
            img.y.at(r, c) = lumas[r * w + c];
    img.u.at(0, 0) = u;
    img.v.at(0, 0) = v;
    return img;
}

// Reference formulas, written independently of the module: floor and truncation on doubles
// (exact here, every value is an integer over 256).
int shift8(int value) { return int(std::floor(value / 256.0)); }
int div256(int value) { return int(std::trunc(value / 256.0)); }
int clamp_ref(int value) { return std::min(255, std::max(0, value)); }

void reference_rgb_to_i420(const Bytes &rgb, uint32_t w, uint32_t h, Bytes &y, Bytes &u, Bytes &v)
{
    for (uint32_t row = 0; row < h; ++row)
        for (uint32_t x = 0; x < w; ++x) {
            size_t n = size_t(row) * w + x;
            int r = rgb[n * 3], g = rgb[n * 3 + 1], b = rgb[n * 3 + 2];
            y.push_back(uint8_t(shift8(66 * r + 129 * g + 25 * b) + 16));
            if (row % 2 == 0 && x % 2 == 0) {
                u.push_back(uint8_t(shift8(-38 * r - 74 * g + 112 * b) + 128));
                v.push_back(uint8_t(shift8(112 * r - 94 * g - 18 * b) + 128));
            }
        }
}

Bytes reference_i420_to_rgb(I420 &img, uint32_t w, uint32_t h)
{
    Bytes rgb;
    for (uint32_t row = 0; row < h; ++row)
        for (uint32_t x = 0; x < w; ++x) {
            int yy = img.y.at(row, x);
            int du = img.u.at(row / 2, x / 2) - 128, dv = img.v.at(row / 2, x / 2) - 128;
            rgb.push_back(uint8_t(clamp_ref(yy + div256(351 * dv))));
            rgb.push_back(uint8_t(clamp_ref(yy + div256(-179 * dv) - div256(86 * du))));
            rgb.push_back(uint8_t(clamp_ref(yy + div256(444 * du))));
        }
    return rgb;
}

}  // namespace

TEST(RgbToI420, WorkedExample2x2)
{
    I420 img = to_i420({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}, 2, 2);
    EXPECT_EQ(img.y.packed(), (Bytes{81, 144, 40, 235}));
    EXPECT_EQ(img.u.packed(), (Bytes{90}));
    EXPECT_EQ(img.v.packed(), (Bytes{239}));
}

TEST(RgbToI420, EdgeValuesOfOneBlock)
{
    struct Case {
        uint8_t r, g, b, y, u, v;
    } cases[] = {
        {255, 255, 0, 210, 16, 145},  // U rounds down: a truncating division would give 17
        {0, 255, 255, 169, 165, 16},  // V rounds down likewise
        {0, 0, 0, 16, 128, 128},
        {255, 255, 255, 235, 128, 128},
        {0, 0, 255, 40, 239, 110},
        {255, 0, 0, 81, 90, 239},
    };
    for (const Case &c : cases) {
        // Only the top-left pixel gives chroma: the other three are black.
        I420 img = to_i420({c.r, c.g, c.b, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 2);
        EXPECT_EQ(img.y.at(0, 0), c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(img.u.at(0, 0), c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(img.v.at(0, 0), c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(RgbToI420, OddHeightGivesTheLastRowItsOwnChroma)
{
    // 4x3: rows of red, green and blue, except column 2 of the last row is white.
    Bytes rgb;
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 4; ++x) {
            Bytes px = row == 0 ? Bytes{255, 0, 0} : row == 1 ? Bytes{0, 255, 0} : Bytes{0, 0, 255};
            if (row == 2 && x == 2)
                px = {255, 255, 255};
            rgb.insert(rgb.end(), px.begin(), px.end());
        }
    I420 img = to_i420(rgb, 4, 3, /*pad=*/3);
    EXPECT_EQ(img.y.packed(), (Bytes{81, 81, 81, 81, 144, 144, 144, 144, 40, 40, 235, 40}));
    EXPECT_EQ(img.u.packed(), (Bytes{90, 90, 239, 128}));
    EXPECT_EQ(img.v.packed(), (Bytes{239, 239, 110, 128}));
    EXPECT_TRUE(img.y.only_plane_written() && img.u.only_plane_written() && img.v.only_plane_written());
}

TEST(RgbToI420, RandomFramesMatchTheReferenceLoop)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        uint32_t w = 2 * (1 + rng() % 40), h = 1 + rng() % 50;
        ptrdiff_t pad = rng() % 5;
        Bytes rgb(size_t(w) * h * 3);
        for (uint8_t &b : rgb)
            b = uint8_t(rng());
        Bytes y, u, v;
        reference_rgb_to_i420(rgb, w, h, y, u, v);
        I420 img = to_i420(rgb, w, h, pad);
        ASSERT_EQ(img.y.packed(), y) << w << "x" << h;
        ASSERT_EQ(img.u.packed(), u) << w << "x" << h;
        ASSERT_EQ(img.v.packed(), v) << w << "x" << h;
        ASSERT_TRUE(img.y.only_plane_written() && img.u.only_plane_written() && img.v.only_plane_written());
    }
}

TEST(I420ToRgb, WorkedExample2x2)
{
    I420 img = block(2, 2, {100, 200, 10, 255}, 50, 200);
    EXPECT_EQ(to_rgb(img, 2, 2), (Bytes{198, 76, 0, 255, 176, 65, 108, 0, 0, 255, 231, 120}));
}

TEST(I420ToRgb, EdgeValuesOfOneBlock)
{
    struct Case {
        uint8_t y, u, v, r, g, b;
    } cases[] = {
        {100, 128, 128, 100, 100, 100},  // neutral chroma: grey, luma unchanged
        {0, 128, 128, 0, 0, 0},
        {255, 128, 128, 255, 255, 255},
        {100, 255, 0, 0, 147, 255},      // dR -175, dG 89 - 42, dB 220, clamped
        {100, 0, 255, 255, 55, 0},       // dR 174, dG -88 + 43, dB -222
        {16, 128, 129, 17, 16, 16},      // 351/256 truncates to 1
        {16, 127, 128, 16, 16, 15},      // 444*-1/256 truncates to -1, 86*-1/256 to 0
    };
    for (const Case &c : cases) {
        I420 img = block(2, 2, {c.y, c.y, c.y, c.y}, c.u, c.v);
        Bytes rgb = to_rgb(img, 2, 2);
        for (int px = 0; px < 4; ++px)
            EXPECT_EQ(Bytes(rgb.begin() + 3 * px, rgb.begin() + 3 * px + 3), (Bytes{c.r, c.g, c.b}))
                << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v);
    }
}

TEST(I420ToRgb, PartialBlocksUseTheirOwnChroma)
{
    // 3x3: the last column and the last row are blocks cut in half (and a corner quarter).
    I420 img(3, 3, /*pad=*/2);
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 3; ++c)
            img.y.at(r, c) = 100;
    const uint8_t us[2][2] = {{128, 255}, {0, 128}}, vs[2][2] = {{128, 0}, {255, 200}};
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            img.u.at(p, q) = us[p][q], img.v.at(p, q) = vs[p][q];
    Bytes rgb = to_rgb(img, 3, 3);
    EXPECT_EQ(rgb, reference_i420_to_rgb(img, 3, 3));
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 3), (Bytes{100, 100, 100}));
    EXPECT_EQ(Bytes(rgb.begin() + 6, rgb.begin() + 9), (Bytes{0, 147, 255}));      // row 0, col 2
    EXPECT_EQ(Bytes(rgb.begin() + 24, rgb.begin() + 27), (Bytes{198, 50, 100}));  // row 2, col 2
}

TEST(I420ToRgb, FramesOfWidthOrHeightOneAreConverted)
{
    for (auto [w, h] : {std::pair{1u, 1u}, {1u, 5u}, {7u, 1u}}) {
        I420 img(w, h);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c)
                img.y.at(r, c) = uint8_t(30 * r + 10 * c);
        for (uint32_t p = 0; p < img.u.rows; ++p)
            for (uint32_t q = 0; q < img.u.cols; ++q)
                img.u.at(p, q) = uint8_t(100 + 20 * q), img.v.at(p, q) = uint8_t(160 - 15 * p);
        EXPECT_EQ(to_rgb(img, w, h), reference_i420_to_rgb(img, w, h)) << w << "x" << h;
    }
}

TEST(I420ToRgb, BottomUpPlanesThroughNegativeStrides)
{
    // The same 2x4 image stored top-down and bottom-up converts to the same RGB.
    I420 img(2, 4);
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 2; ++c)
            img.y.at(r, c) = uint8_t(40 + 50 * r + c);
    img.u.at(0, 0) = 60, img.u.at(1, 0) = 220, img.v.at(0, 0) = 190, img.v.at(1, 0) = 30;
    Bytes expected = to_rgb(img, 2, 4);

    Bytes y(8), u(2), v(2);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c)
            y[(3 - r) * 2 + c] = img.y.at(r, c);
    u = {img.u.at(1, 0), img.u.at(0, 0)};
    v = {img.v.at(1, 0), img.v.at(0, 0)};
    Bytes rgb(2 * 4 * 3);
    i420_to_rgb(y.data() + 6, -2, u.data() + 1, -1, v.data() + 1, -1, 2, 4, rgb.data());
    EXPECT_EQ(rgb, expected);
}

TEST(I420ToRgb, RandomFramesMatchTheReferenceLoop)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        uint32_t w = 1 + rng() % 64, h = 1 + rng() % 64;
        I420 img(w, h, rng() % 7);
        for (Plane *plane : {&img.y, &img.u, &img.v})
            for (uint8_t &b : plane->data)
                b = uint8_t(rng());
        ASSERT_EQ(to_rgb(img, w, h), reference_i420_to_rgb(img, w, h)) << w << "x" << h;
    }
}
