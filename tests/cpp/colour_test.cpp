#include "../../av/colour.hpp"
#include "../../av/colour_paths.hpp"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Planes with a stride (bottom-up when negative) and guard bytes around them, to see strides
// honoured and nothing written outside the plane.
struct Plane {
    uint32_t cols, rows;
    ptrdiff_t stride;
    Bytes data;
    static constexpr size_t guard = 40;
    static constexpr uint8_t fill = 0xA5;

    Plane(uint32_t c, uint32_t r, ptrdiff_t pad = 0, bool bottom_up = false)
        : cols(c), rows(r), stride((ptrdiff_t(c) + pad) * (bottom_up ? -1 : 1)),
          data(size_t(std::abs(stride)) * r + 2 * guard, fill) {}
    uint8_t *origin() { return data.data() + guard + (stride < 0 ? -stride * (ptrdiff_t(rows) - 1) : 0); }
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
        std::vector<bool> inside(data.size());
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < cols; ++c)
                inside[size_t(&at(r, c) - data.data())] = true;
        for (size_t i = 0; i < data.size(); ++i)
            if (!inside[i] && data[i] != fill)
                return false;
        return true;
    }
};

struct I420 {
    Plane y, u, v;
    I420(uint32_t w, uint32_t h, ptrdiff_t pad = 0, bool bottom_up = false)
        : y(w, h, pad, bottom_up), u((w + 1) / 2, (h + 1) / 2, pad, bottom_up),
          v((w + 1) / 2, (h + 1) / 2, pad, bottom_up) {}
    bool only_planes_written() { return y.only_plane_written() && u.only_plane_written() && v.only_plane_written(); }
};

I420 to_i420(const colour::Path &path, const Bytes &rgb, uint32_t w, uint32_t h, ptrdiff_t pad = 0,
             bool bottom_up = false)
{
    I420 img(w, h, pad, bottom_up);
    path.rgb_to_i420(rgb.data(), w, h, img.y.origin(), img.y.stride, img.u.origin(), img.u.stride, img.v.origin(),
                img.v.stride);
    return img;
}

Bytes to_rgb(const colour::Path &path, I420 &img, uint32_t w, uint32_t h)
{
    Bytes rgb(size_t(w) * h * 3 + 8, 0xEE);
    path.i420_to_rgb(img.y.origin(), img.y.stride, img.u.origin(), img.u.stride, img.v.origin(), img.v.stride, w, h,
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

// Reference formulas, written independently of the module: floor on doubles (exact here,
// every value is an integer over 256).
int shift8(int value) { return int(std::floor(value / 256.0)); }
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
            int c = img.y.at(row, x) - 16, d = img.u.at(row / 2, x / 2) - 128, e = img.v.at(row / 2, x / 2) - 128;
            rgb.push_back(uint8_t(clamp_ref(shift8(298 * c + 409 * e + 128))));
            rgb.push_back(uint8_t(clamp_ref(shift8(298 * c - 100 * d - 208 * e + 128))));
            rgb.push_back(uint8_t(clamp_ref(shift8(298 * c + 516 * d + 128))));
        }
    return rgb;
}

// Each implementation the CPU supports, and the public functions (which pick one of them).
std::vector<colour::Path> all_paths()
{
    std::vector<colour::Path> paths(colour::paths().begin(), colour::paths().end());
    paths.push_back({"public", [] () noexcept { return true; }, rgb_to_i420, i420_to_rgb});
    return paths;
}

class Conversion : public testing::TestWithParam<colour::Path> {
protected:
    void SetUp() override
    {
        if (!GetParam().supported())
            GTEST_SKIP() << "this CPU lacks " << GetParam().name;
    }
    const colour::Path &path() const { return GetParam(); }
};

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
    Bytes out(n);
    for (uint8_t &b : out)
        b = uint8_t(rng());
    return out;
}

// Frame sizes for the random cases: every width from 1 to 130 (narrower and wider than a
// vector block, odd and even) at odd and even heights, and a few large frames.
std::vector<std::pair<uint32_t, uint32_t>> random_sizes(std::mt19937 &rng)
{
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t w = 1; w <= 130; ++w)
        for (int i = 0; i < 3; ++i)
            sizes.push_back({w, 1 + rng() % 9});
    for (auto size : {std::pair{640u, 480u}, {1279u, 5u}, {1920u, 3u}, {97u, 101u}, {130u, 64u}})
        sizes.push_back(size);
    return sizes;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Conversion, testing::ValuesIn(all_paths()),
                         [] (const testing::TestParamInfo<colour::Path> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(Conversion, RgbToI420WorkedExample2x2)
{
    I420 img = to_i420(path(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}, 2, 2);
    EXPECT_EQ(img.y.packed(), (Bytes{81, 144, 40, 235}));
    EXPECT_EQ(img.u.packed(), (Bytes{90}));
    EXPECT_EQ(img.v.packed(), (Bytes{239}));
}

TEST_P(Conversion, RgbToI420EdgeValuesOfOneBlock)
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
        {0, 255, 0, 144, 54, 34},
    };
    // Each case at the top-left pixel of every block of a frame two vector blocks wide, the
    // other pixels black; a 2x2 frame as well, which takes the plain loop.
    for (uint32_t w : {2u, 64u}) {
        for (const Case &c : cases) {
            Bytes rgb(size_t(w) * 2 * 3, 0);
            for (uint32_t x = 0; x < w; x += 2)
                rgb[3 * x] = c.r, rgb[3 * x + 1] = c.g, rgb[3 * x + 2] = c.b;
            I420 img = to_i420(path(), rgb, w, 2);
            for (uint32_t q = 0; q < w / 2; ++q) {
                EXPECT_EQ(img.y.at(0, 2 * q), c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " w " << w;
                EXPECT_EQ(img.y.at(0, 2 * q + 1), 16);
                EXPECT_EQ(img.u.at(0, q), c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " w " << w;
                EXPECT_EQ(img.v.at(0, q), c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " w " << w;
            }
        }
    }
}

TEST_P(Conversion, RgbToI420OddHeightGivesTheLastRowItsOwnChroma)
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
    I420 img = to_i420(path(), rgb, 4, 3, /*pad=*/3);
    EXPECT_EQ(img.y.packed(), (Bytes{81, 81, 81, 81, 144, 144, 144, 144, 40, 40, 235, 40}));
    EXPECT_EQ(img.u.packed(), (Bytes{90, 90, 239, 128}));
    EXPECT_EQ(img.v.packed(), (Bytes{239, 239, 110, 128}));
    EXPECT_TRUE(img.only_planes_written());
}

TEST_P(Conversion, RgbToI420RandomFramesMatchTheReferenceLoop)
{
    std::mt19937 rng(20240611);
    for (auto [w, h] : random_sizes(rng)) {
        const ptrdiff_t pad = rng() % 5;
        const bool bottom_up = rng() % 2;
        Bytes rgb = random_bytes(rng, size_t(w) * h * 3);
        Bytes y, u, v;
        reference_rgb_to_i420(rgb, w, h, y, u, v);
        I420 img = to_i420(path(), rgb, w, h, pad, bottom_up);
        ASSERT_EQ(img.y.packed(), y) << w << "x" << h << " stride " << img.y.stride;
        ASSERT_EQ(img.u.packed(), u) << w << "x" << h << " stride " << img.u.stride;
        ASSERT_EQ(img.v.packed(), v) << w << "x" << h << " stride " << img.v.stride;
        ASSERT_TRUE(img.only_planes_written()) << w << "x" << h;
    }
}

TEST_P(Conversion, I420ToRgbWorkedExample2x2)
{
    // D = -78, E = 72: the chroma parts 409E + 128 = 29576, -100D - 208E + 128 = -7048 and
    // 516D + 128 = -40120; 298C is 25032, 54832, -1788 and 71222 for the lumas 100, 200, 10, 255.
    // Y 100: 54608 >> 8 = 213, 17984 >> 8 = 70, -15088 >> 8 = -59 to 0.
    // Y 200: 84408 >> 8 = 329 to 255, 47784 >> 8 = 186, 14712 >> 8 = 57.
    // Y 10: 27788 >> 8 = 108, below 0 twice.  Y 255: 255, 64174 >> 8 = 250, 31102 >> 8 = 121.
    I420 img = block(2, 2, {100, 200, 10, 255}, 50, 200);
    EXPECT_EQ(to_rgb(path(), img, 2, 2), (Bytes{213, 70, 0, 255, 186, 57, 108, 0, 0, 255, 250, 121}));
}

TEST_P(Conversion, I420ToRgbEdgeValuesOfOneBlock)
{
    struct Case {
        uint8_t y, u, v, r, g, b;
    } cases[] = {
        {100, 128, 128, 98, 98, 98},     // neutral chroma: grey, (298 * 84 + 128) >> 8
        {16, 128, 128, 0, 0, 0},         // black and white of the limited range
        {235, 128, 128, 255, 255, 255},  // 298 * 219 + 128 = 65390, >> 8 = 255
        {0, 128, 128, 0, 0, 0},          // below black: -4640 >> 8 clamped
        {255, 128, 128, 255, 255, 255},  // above white: clamped
        {20, 128, 128, 5, 5, 5},         // 1320 >> 8: the rounding 128 counts (1192 >> 8 is 4)
        {16, 128, 129, 2, 0, 0},         // 537 >> 8 = 2, -80 >> 8 = -1, 128 >> 8 = 0
        {100, 255, 0, 0, 152, 255},      // -27192, 39084 >> 8 = 152, 90692 clamped
        {100, 0, 255, 255, 45, 0},       // 77103 clamped, 11544 >> 8 = 45, -40888 clamped
        {200, 0, 0, 10, 255, 0},         // 2608 >> 8 = 10, 94384 clamped, -11088 clamped
    };
    // Every block of a frame two vector blocks wide takes the case, and a 2x2 frame.
    for (uint32_t w : {2u, 64u}) {
        for (const Case &c : cases) {
            I420 img(w, 2);
            for (uint32_t x = 0; x < w; ++x)
                img.y.at(0, x) = img.y.at(1, x) = c.y;
            for (uint32_t q = 0; q < w / 2; ++q)
                img.u.at(0, q) = c.u, img.v.at(0, q) = c.v;
            Bytes rgb = to_rgb(path(), img, w, 2);
            for (uint32_t px = 0; px < 2 * w; ++px)
                EXPECT_EQ(Bytes(rgb.begin() + 3 * px, rgb.begin() + 3 * px + 3), (Bytes{c.r, c.g, c.b}))
                    << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v) << " pixel " << px << " w " << w;
        }
    }
}

TEST_P(Conversion, I420ToRgbPartialBlocksUseTheirOwnChroma)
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
    Bytes rgb = to_rgb(path(), img, 3, 3);
    EXPECT_EQ(rgb, reference_i420_to_rgb(img, 3, 3));
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 3), (Bytes{98, 98, 98}));
    EXPECT_EQ(Bytes(rgb.begin() + 6, rgb.begin() + 9), (Bytes{0, 152, 255}));    // row 0, col 2
    EXPECT_EQ(Bytes(rgb.begin() + 24, rgb.begin() + 27), (Bytes{213, 39, 98}));  // row 2, col 2
}

TEST_P(Conversion, I420ToRgbFramesOfWidthOrHeightOneAreConverted)
{
    for (auto [w, h] : {std::pair{1u, 1u}, {1u, 5u}, {7u, 1u}, {67u, 1u}}) {
        I420 img(w, h);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c)
                img.y.at(r, c) = uint8_t(30 * r + 10 * c);
        for (uint32_t p = 0; p < img.u.rows; ++p)
            for (uint32_t q = 0; q < img.u.cols; ++q)
                img.u.at(p, q) = uint8_t(100 + 20 * q), img.v.at(p, q) = uint8_t(160 - 15 * p);
        EXPECT_EQ(to_rgb(path(), img, w, h), reference_i420_to_rgb(img, w, h)) << w << "x" << h;
    }
}

TEST_P(Conversion, I420ToRgbBottomUpPlanesThroughNegativeStrides)
{
    // The same 2x4 image stored top-down and bottom-up converts to the same RGB.
    I420 img(2, 4);
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 2; ++c)
            img.y.at(r, c) = uint8_t(40 + 50 * r + c);
    img.u.at(0, 0) = 60, img.u.at(1, 0) = 220, img.v.at(0, 0) = 190, img.v.at(1, 0) = 30;
    Bytes expected = to_rgb(path(), img, 2, 4);

    Bytes y(8), u(2), v(2);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c)
            y[(3 - r) * 2 + c] = img.y.at(r, c);
    u = {img.u.at(1, 0), img.u.at(0, 0)};
    v = {img.v.at(1, 0), img.v.at(0, 0)};
    Bytes rgb(2 * 4 * 3);
    path().i420_to_rgb(y.data() + 6, -2, u.data() + 1, -1, v.data() + 1, -1, 2, 4, rgb.data());
    EXPECT_EQ(rgb, expected);
}

TEST_P(Conversion, I420ToRgbEveryLumaWithEveryChromaPairMatchesTheReferenceLoop)
{
    // 256x256 blocks: U the block column, V the block row; each block's four lumas 4k to 4k + 3
    // plus a shift that differs between neighbours, so that over the 64 frames every luma meets
    // every chroma pair, in every position of a block and of the vector lanes.
    I420 img(512, 512);
    for (uint32_t p = 0; p < 256; ++p)
        for (uint32_t q = 0; q < 256; ++q)
            img.u.at(p, q) = uint8_t(q), img.v.at(p, q) = uint8_t(p);
    for (uint32_t k = 0; k < 64; ++k) {
        for (uint32_t r = 0; r < 512; ++r)
            for (uint32_t c = 0; c < 512; ++c)
                img.y.at(r, c) = uint8_t(4 * k + (c % 2 + 2 * (r % 2) + c / 2 + r / 2) % 4 + 4 * ((c / 2) * 7 % 64));
        ASSERT_EQ(to_rgb(path(), img, 512, 512), reference_i420_to_rgb(img, 512, 512)) << "lumas from " << 4 * k;
    }
}

TEST_P(Conversion, I420ToRgbRandomFramesMatchTheReferenceLoop)
{
    std::mt19937 rng(7);
    for (auto [w, h] : random_sizes(rng)) {
        I420 img(w, h, rng() % 7, rng() % 2);
        for (Plane *plane : {&img.y, &img.u, &img.v})
            for (uint8_t &b : plane->data)
                b = uint8_t(rng());
        ASSERT_EQ(to_rgb(path(), img, w, h), reference_i420_to_rgb(img, w, h))
            << w << "x" << h << " stride " << img.y.stride;
    }
}

// Planes aligned for non-temporal stores and large enough for them (colour::large_frame_bytes()):
// the prefetching, streaming rows. Compared with the plain loop, which the tests above hold to
// the reference; an odd height and a bottom-up layout as well.
struct Aligned {
    Bytes data;
    uint8_t *start;
    explicit Aligned(size_t n) : data(n + 64)
    {
        start = data.data() + (64 - reinterpret_cast<uintptr_t>(data.data()) % 64);
    }
};

TEST_P(Conversion, LargeAlignedFramesMatchThePlainLoop)
{
    const uint32_t w = 1280, h = uint32_t(colour::large_frame_bytes() / (w * 9 / 2)) | 1;
    const colour::Path &plain = colour::paths()[0];
    std::mt19937 rng(11);
    for (bool bottom_up : {false, true}) {
        Aligned rgb(size_t(w) * h * 3), y(size_t(w) * h), u(size_t(w / 2) * (h + 1) / 2), v(u.data.size() - 64);
        for (uint8_t &b : rgb.data)
            b = uint8_t(rng());
        const ptrdiff_t ys = bottom_up ? -ptrdiff_t(w) : w, cs = bottom_up ? -ptrdiff_t(w / 2) : w / 2;
        uint8_t *y0 = y.start + (bottom_up ? size_t(w) * (h - 1) : 0);
        uint8_t *u0 = u.start + (bottom_up ? size_t(w / 2) * ((h + 1) / 2 - 1) : 0);
        uint8_t *v0 = v.start + (bottom_up ? size_t(w / 2) * ((h + 1) / 2 - 1) : 0);

        path().rgb_to_i420(rgb.start, w, h, y0, ys, u0, cs, v0, cs);
        const Bytes planes[] = {y.data, u.data, v.data};
        plain.rgb_to_i420(rgb.start, w, h, y0, ys, u0, cs, v0, cs);
        ASSERT_EQ(planes[0], y.data) << "luma, bottom-up " << bottom_up;
        ASSERT_EQ(planes[1], u.data) << "U, bottom-up " << bottom_up;
        ASSERT_EQ(planes[2], v.data) << "V, bottom-up " << bottom_up;

        for (Aligned *plane : {&y, &u, &v})
            for (uint8_t &b : plane->data)
                b = uint8_t(rng());
        path().i420_to_rgb(y0, ys, u0, cs, v0, cs, w, h, rgb.start);
        const Bytes ours = rgb.data;
        plain.i420_to_rgb(y0, ys, u0, cs, v0, cs, w, h, rgb.start);
        ASSERT_EQ(ours, rgb.data) << "RGB, bottom-up " << bottom_up;
    }
}

// The benchmark's frames at each large-frame threshold it forces (8 MiB: 1080p streamed; 16 MiB:
// none; 1 byte: all; the CPU's own), distinct random frames, against the plain loop.
TEST_P(Conversion, I420ToRgbIntoEveryOffsetOfALineMatchesTheReferenceLoop)
{
    // The output at each of the 64 offsets into a cache line (a bytes object's buffer usually
    // starts 48 bytes into one), for widths from under a block to several, odd and even: the
    // same pixels, and nothing written outside the frame.
    std::mt19937 rng(23);
    for (uint32_t w : {64u, 65u, 96u, 127u, 130u, 200u, 641u}) {
        const uint32_t h = 3;
        I420 img(w, h);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c)
                img.y.at(r, c) = uint8_t(rng());
        for (uint32_t r = 0; r < (h + 1) / 2; ++r)
            for (uint32_t c = 0; c < (w + 1) / 2; ++c)
                img.u.at(r, c) = uint8_t(rng()), img.v.at(r, c) = uint8_t(rng());
        const Bytes expected = reference_i420_to_rgb(img, w, h);
        const size_t n = size_t(w) * h * 3;
        for (size_t offset = 0; offset < 64; ++offset) {
            Aligned out(n + 128);
            std::fill(out.data.begin(), out.data.end(), 0xEE);
            path().i420_to_rgb(img.y.origin(), img.y.stride, img.u.origin(), img.u.stride, img.v.origin(),
                               img.v.stride, w, h, out.start + offset);
            ASSERT_EQ(Bytes(out.start + offset, out.start + offset + n), expected)
                << "width " << w << ", offset " << offset;
            uint8_t *const begin = out.start + offset, *const end = begin + n;
            ASSERT_TRUE(std::all_of(out.data.data(), begin, [](uint8_t b) { return b == 0xEE; }) &&
                        std::all_of(end, out.data.data() + out.data.size(), [](uint8_t b) { return b == 0xEE; }))
                << "written outside the frame: width " << w << ", offset " << offset;
        }
    }
}

TEST_P(Conversion, BenchmarkSizesMatchThePlainLoopAtEveryThreshold)
{
    const colour::Path &plain = colour::paths()[0];
    std::mt19937 rng(13);
    for (size_t threshold : {size_t(8) << 20, size_t(16) << 20, size_t(1), size_t(0)}) {
        colour::force_large_frame_bytes(threshold);
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{640, 480}, {1280, 720}, {1920, 1080}}) {
            Aligned rgb(size_t(w) * h * 3), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.data.size() - 64);
            for (uint8_t &b : rgb.data)
                b = uint8_t(rng());
            path().rgb_to_i420(rgb.start, w, h, y.start, w, u.start, w / 2, v.start, w / 2);
            const Bytes planes[] = {y.data, u.data, v.data};
            plain.rgb_to_i420(rgb.start, w, h, y.start, w, u.start, w / 2, v.start, w / 2);
            EXPECT_EQ(planes[0], y.data) << "luma " << w << "x" << h << " threshold " << threshold;
            EXPECT_EQ(planes[1], u.data) << "U " << w << "x" << h << " threshold " << threshold;
            EXPECT_EQ(planes[2], v.data) << "V " << w << "x" << h << " threshold " << threshold;

            for (Aligned *plane : {&y, &u, &v})
                for (uint8_t &b : plane->data)
                    b = uint8_t(rng());
            path().i420_to_rgb(y.start, w, u.start, w / 2, v.start, w / 2, w, h, rgb.start);
            const Bytes ours = rgb.data;
            plain.i420_to_rgb(y.start, w, u.start, w / 2, v.start, w / 2, w, h, rgb.start);
            EXPECT_EQ(ours, rgb.data) << "RGB " << w << "x" << h << " threshold " << threshold;
        }
    }
    colour::force_large_frame_bytes(0);
}

TEST_P(Conversion, FlatColoursComeBackWithinFourLevels)
{
    // Every colour of the RGB cube as a flat 2x2 block, 65536 of them (one red level) a frame:
    // sent and received, each channel within 4 levels (the send side truncates), white and
    // black exact.
    const uint32_t w = 2 * 65536, h = 2;
    int worst = 0;
    for (int r = 0; r < 256; ++r) {
        Bytes rgb(size_t(w) * h * 3);
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t row = 0; row < h; ++row) {
                uint8_t *px = &rgb[(size_t(row) * w + x) * 3];
                px[0] = uint8_t(r), px[1] = uint8_t(x / 2 >> 8), px[2] = uint8_t(x / 2);
            }
        I420 img = to_i420(path(), rgb, w, h);
        const Bytes back = to_rgb(path(), img, w, h);
        for (size_t i = 0; i < rgb.size(); ++i)
            worst = std::max(worst, std::abs(int(back[i]) - int(rgb[i])));
        ASSERT_LE(worst, 4) << "red " << r;
        if (r == 0) {
            EXPECT_EQ(Bytes(back.begin(), back.begin() + 3), (Bytes{0, 0, 0}));
        }
        if (r == 255) {
            EXPECT_EQ(Bytes(back.end() - 3, back.end()), (Bytes{255, 255, 255}));
        }
    }
    EXPECT_EQ(worst, 4) << "the cube's worst case";
}

TEST_P(Conversion, I420ToRgbAgreesWithLibyuvWithinTwoLevels)
{
    // libyuv's I420ToRAW (RAW: R, G, B bytes in memory) with its BT.601 limited-range matrix, on
    // random frames (every luma and chroma value, odd sizes of which libyuv converts the last
    // partial blocks with their own chroma too).
    std::mt19937 rng(3);
    for (auto [w, h] : {std::pair{640u, 480u}, {97u, 33u}, {130u, 7u}, {2u, 2u}}) {
        I420 img(w, h);
        for (Plane *plane : {&img.y, &img.u, &img.v})
            for (uint8_t &b : plane->data)
                b = uint8_t(rng());
        const Bytes ours = to_rgb(path(), img, w, h);
        Bytes theirs(ours.size());
        ASSERT_EQ(libyuv::I420ToRAW(img.y.origin(), int(img.y.stride), img.u.origin(), int(img.u.stride),
                                    img.v.origin(), int(img.v.stride), theirs.data(), int(w * 3), int(w), int(h)),
                  0);
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
        EXPECT_LE(worst, 2) << w << "x" << h;
    }
}

TEST(ColourPaths, ThePlainLoopComesFirstAndIsAlwaysThere)
{
    ASSERT_FALSE(colour::paths().empty());
    EXPECT_STREQ(colour::paths()[0].name, "scalar");
    EXPECT_TRUE(colour::paths()[0].supported());
}

TEST(ColourPaths, LastLevelCacheAsTheKernelListsIt)
{
    // The kernel reads the same CPUID leaves; sysconf's figure may differ on a virtual machine.
    size_t listed = 0;
    int best_level = 0;
    for (int i = 0; i < 16; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size");
        int level = 0;
        std::string type, size;
        if (!(level_file >> level) || !(type_file >> type) || !(size_file >> size))
            break;
        if (type != "Instruction" && level >= best_level && size.back() == 'K')
            best_level = level, listed = size_t(std::stoul(size)) << 10;
    }
#if !defined(__x86_64__) && !defined(__i386__)
    GTEST_SKIP() << "CPUID is x86's";
#endif
    if (!listed)
        GTEST_SKIP() << "no cache list in /sys";
    EXPECT_EQ(colour::last_level_cache_bytes(), listed);
    EXPECT_EQ(colour::large_frame_bytes(), std::clamp(listed / 2, size_t(4) << 20, size_t(32) << 20));
}
