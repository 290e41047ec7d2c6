/*
 * Converts bytes to base64 text and back over one alphabet: encoding indexes it directly, decoding
 * uses an inverse table built from it at compile time, so the two cannot drift apart. Encoding
 * takes whole groups of three bytes, then pads what is left. Decoding checks the length, then
 * shifts six bits per character into an accumulator and stops at the first bad character.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

// Inverts ALPHABET, indexed by byte value. The loop stops at 64, before the literal's closing NUL,
// so a NUL byte stays INVALID.
constexpr std::array<std::uint8_t, 256> decoding_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}
constexpr auto DECODE = decoding_table();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Through uint8_t first: where char is signed, a byte from 0x80 up would sign-extend and
        // overwrite its neighbours' bits.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += ALPHABET[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += '=';
    }
    return out;
}

common::Expected<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return common::unexpected("bad base64 length");
    std::size_t padding = 0;
    // At most two are counted, so "A===" still has a "=" among its data characters and is refused
    // below.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') return common::unexpected("bad base64 padding");
        const std::uint8_t v = DECODE[c];
        if (v == INVALID) return common::unexpected("bad base64 character");
        acc = (acc << 6 | v) & 0xFFFFFF;
        bits += 6;
        // In "TQ==", T is 19 and Q is 16, so acc is 1232 with 12 bits; 1232 >> 4 gives 77, "M",
        // and the four bits left are zero. "TR==" would leave 1 and be refused.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // Two data characters before "==" carry one byte and four spare bits, three before "=" two bytes
    // and two spare bits; those spare bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return common::unexpected("bad base64 trailing bits");
    return out;
}

}  // namespace common::base64
