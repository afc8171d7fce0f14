// Hexadecimal text codec for toxcore's raw identifiers. Pure: no Python, no allocation.
#pragma once
#include <cstdint>

#define DRELLUM_EXPORT __attribute__((visibility("default")))

extern "C" {
// Writes 2*count uppercase hex digits and a NUL to `text` (at least 2*count+1 bytes).
// A negative count is treated as 0.
DRELLUM_EXPORT void bytes_to_hex_string(const uint8_t *bytes, int32_t count, char *text);
// Reads exactly 2*count characters of `text` into count bytes; non-digits count as 0.
// A count of 0 or less touches nothing.
DRELLUM_EXPORT void hex_string_to_bytes(const char *text, int32_t count, uint8_t *bytes);
}
