#include "workstation/card.h"

namespace workstation::card {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes UTF-8, replacing each maximal invalid subsequence with one U+FFFD (the Unicode practice).
std::u32string decode_lossy(std::span<const uint8_t> in) {
    std::u32string out;
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t b = in[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t need = 0;
        char32_t cp = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(REPLACEMENT);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            const uint8_t lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
            if (j >= in.size() || in[j] < lower || in[j] > upper) {
                ok = false;
                break;
            }
            cp = cp << 6 | (in[j] & 0x3F);
        }
        // A broken sequence is replaced as a whole up to the byte that broke it; that byte is read anew.
        out.push_back(ok ? cp : REPLACEMENT);
        i = j;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string text(const tlv::Map& elements, uint8_t tag) {
    auto it = elements.find(tag);
    if (it == elements.end()) return {};
    const std::u32string chars = decode_lossy(it->second);
    size_t begin = 0, end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) append_utf8(out, chars[k]);
    return out;
}

std::optional<std::string> holder_name(std::span<const uint8_t> identity_file) {
    const auto elements = tlv::parse(identity_file);
    if (!elements) return std::nullopt;
    std::string name;
    for (uint8_t tag : {TAG_FIRST_NAMES, TAG_SURNAME}) {
        std::string part = text(*elements, tag);
        if (part.empty()) continue;
        if (!name.empty()) name.push_back(' ');
        name += part;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace workstation::card
