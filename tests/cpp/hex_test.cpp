/*
 * Pins down the hex encoder and decoder on fixed inputs, including sentinel bytes that expose
 * stray writes, then feeds the encoder's output to the decoder over every byte value.
 */
#include "../../module/hex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(BytesToHexString, WorkedExample)
{
    const uint8_t in[] = {0x00, 0xAB, 0xFF};
    char out[10];
    std::memset(out, 'x', sizeof out);
    bytes_to_hex_string(in, 3, out);
    // The explicit length 7 makes the comparison include the terminator; a plain C-string compare
    // would stop before it.
    EXPECT_EQ(std::string(out, 7), std::string("00ABFF\0", 7));
    EXPECT_EQ(out[7], 'x');  // nothing past the terminator
}

TEST(BytesToHexString, ZeroCountWritesOnlyTerminator)
{
    char out[3] = {'x', 'x', 'x'};
    bytes_to_hex_string(nullptr, 0, out);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
}

TEST(HexStringToBytes, MixedCase)
{
    uint8_t out[2];
    hex_string_to_bytes("0aFf", 2, out);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
}

TEST(HexStringToBytes, NonDigitsCountAsZero)
{
    // Each bad digit zeroes only its own nibble: "7 " gives 0x70, " 7" gives 0x07.
    struct Case {
        const char *text;
        uint8_t value;
    } cases[] = {{"zz", 0x00}, {"g0", 0x00}, {"  ", 0x00}, {"g1", 0x01}, {"7 ", 0x70}, {" 7", 0x07}};
    for (const Case &c : cases) {
        uint8_t out = 0xEE;
        hex_string_to_bytes(c.text, 1, &out);
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(HexStringToBytes, NulCountsAsZeroAndDoesNotStop)
{
    // Pairs are {NUL, '1'} and {'A', NUL}, so a decoder stopping at NUL would miss both values.
    const char text[4] = {'\0', '1', 'A', '\0'};
    uint8_t out[2];
    hex_string_to_bytes(text, 2, out);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xA0);
}

TEST(HexStringToBytes, NonPositiveCountTouchesNothing)
{
    uint8_t out[1] = {0xEE};
    hex_string_to_bytes("FF", 0, out);
    hex_string_to_bytes("FF", -3, out);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(HexCodec, RoundTripAllBytes)
{
    uint8_t in[256], back[256];
    for (int i = 0; i < 256; ++i)
        in[i] = uint8_t(i);
    // Two digits per byte plus terminator: 256 * 2 + 1 = 513.
    char text[513];
    bytes_to_hex_string(in, 256, text);
    hex_string_to_bytes(text, 256, back);
    EXPECT_EQ(std::memcmp(in, back, 256), 0);
}
