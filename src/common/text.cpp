#include "common/text.h"

#include <glib.h>

namespace common::text {
namespace {

// Decodes the code point at s[i], or returns false when the bytes there are not valid UTF-8.
bool decode_at(std::span<const unsigned char> s, std::size_t i, char32_t& c, std::size_t& length) {
    const unsigned char b = s[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
        c = b;
        length = 1;
        return true;
    } else if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        length = 1;
        return false;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size() || s[j] < lo || s[j] > hi) {
            length = j - i;  // the maximal subpart that could have begun a valid sequence
            return false;
        }
        c = (c << 6) | (s[j] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    length = j - i;
    return true;
}

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    auto bytes = bytes_of(s);
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        char32_t c;
        std::size_t n;
        if (!decode_at(bytes, begin, c, n) || !is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = bytes.size();
    while (end > begin) {
        // Step back to the start of the last code point (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80) --start;
        char32_t c;
        std::size_t n;
        if (!decode_at(bytes, start, c, n) || start + n != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string decode_lossy(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        std::size_t n;
        if (decode_at(bytes, i, c, n)) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += n;
    }
    return out;
}

std::string escape_beyond_ascii(std::string text) {
    const auto bytes = bytes_of(text);
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] < 0x80) ++i;
    if (i == bytes.size()) return text;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    out.append(text, 0, i);
    const auto escape = [&out](char32_t unit) {
        static constexpr char HEX[] = "0123456789abcdef";
        const char e[] = {'\\',           'u',
                          HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF],
                          HEX[(unit >> 4) & 0xF],  HEX[unit & 0xF]};
        out.append(e, sizeof e);
    };
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            std::size_t end = i;
            while (end < bytes.size() && bytes[end] < 0x80) ++end;
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        char32_t c;
        std::size_t n;
        if (!decode_at(bytes, i, c, n)) c = 0xFFFD;
        if (c > 0xFFFF) {
            escape(0xD800 + ((c - 0x10000) >> 10));
            escape(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            escape(c);
        }
        i += n;
    }
    return out;
}

std::string to_upper(std::string_view s) {
    std::string valid = g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)
                            ? std::string(s)
                            : decode_lossy(s);
    gchar* upper = g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()));
    std::string result = upper ? upper : "";
    g_free(upper);
    return result;
}

}  // namespace common::text
