// Text helpers for device and card data: lossy UTF-8 decoding, Unicode white-space trimming and full
// Unicode upper-casing.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace common::text {

// True for the characters of Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode white space. Bytes that are not valid UTF-8 are never
// taken for white space.
std::string_view trim(std::string_view s);

// Decodes UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string decode_lossy(std::span<const unsigned char> bytes);
inline std::string decode_lossy(std::string_view bytes) {
    return decode_lossy(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The text with every character beyond ASCII written as a \u escape of its UTF-16 code units (a pair for
// one beyond U+FFFF); a maximal invalid UTF-8 subsequence becomes \ufffd. JSON text has such characters
// only inside strings, where the escapes read back as the same characters: the result is the same value,
// in one-byte characters. An ASCII text comes back unchanged.
std::string escape_beyond_ascii(std::string text);

// Full Unicode upper-casing ("ß" becomes "SS"); invalid UTF-8 is decoded lossily first.
std::string to_upper(std::string_view s);

}  // namespace common::text
