// Text helpers for device and card data and for the web process: lossy UTF-8 decoding, UTF-16, Unicode
// white-space trimming and full Unicode upper-casing.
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

// The text in UTF-16 code units (a surrogate pair for a character beyond U+FFFF); a maximal invalid UTF-8
// subsequence becomes U+FFFD, as decode_lossy reads it.
std::u16string to_utf16(std::string_view text);

// Full Unicode upper-casing ("ß" becomes "SS"); invalid UTF-8 is decoded lossily first.
std::string to_upper(std::string_view s);

}  // namespace common::text
