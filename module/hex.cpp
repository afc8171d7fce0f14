/*
 * Converts between raw bytes and hexadecimal text, two characters a byte with the high half first:
 * 0xAF is written as "AF", and "af" reads back as 0xAF.
 */
#include "hex.hpp"

namespace {

constexpr char digits[] = "0123456789ABCDEF";

constexpr uint8_t nibble(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F')
        return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    // Bad digits are not reported: "G1" reads as 0x01.
    return 0;
}

}  // namespace

void bytes_to_hex_string(const uint8_t *bytes, int32_t count, char *text)
{
    if (count < 0)
        count = 0;
    // Written first, so a count of 0 still gives an empty string.
    text[2 * count] = '\0';
    for (int32_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

void hex_string_to_bytes(const char *text, int32_t count, uint8_t *bytes)
{
    for (int32_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
}
