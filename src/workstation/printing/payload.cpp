#include "workstation/printing/payload.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace workstation::printing::payload {
namespace {

constexpr std::uint8_t INVALID = 0xFF;
constexpr unsigned char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = INVALID;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr std::array<std::uint8_t, 256> TABLE = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

common::Expected<std::string> decode(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t rem = text.size() % 4;
    // A single stray byte at the end (a line feed, say) is named before anything else.
    if (rem == 1 && at(text.size() - 1) != PAD && TABLE[at(text.size() - 1)] == INVALID) {
        return common::unexpected(invalid_symbol(text.size() - 1, at(text.size() - 1)));
    }
    // Every whole group but the last holds four symbols of the alphabet; the last group (one to four
    // bytes) may carry the padding and is checked on its own.
    const std::size_t body = rem == 0 ? (text.size() >= 4 ? text.size() - 4 : 0) : text.size() - rem;

    // Room for everything at once; the whole groups are written in place (a payload runs to megabytes).
    std::string out;
    out.reserve(body / 4 * 3 + 3);
    out.resize(body / 4 * 3);
    char* to = out.data();
    for (std::size_t i = 0; i < body; i += 4, to += 3) {
        const std::uint8_t a = TABLE[at(i)], b = TABLE[at(i + 1)], c = TABLE[at(i + 2)], d = TABLE[at(i + 3)];
        // A symbol's value takes six bits; INVALID sets the two above them.
        if (((a | b | c | d) & 0xC0) != 0) {
            for (std::size_t k = 0; k < 4; ++k) {
                if (TABLE[at(i + k)] == INVALID) return common::unexpected(invalid_symbol(i + k, at(i + k)));
            }
        }
        const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        to[0] = static_cast<char>(n >> 16);
        to[1] = static_cast<char>(n >> 8);
        to[2] = static_cast<char>(n);
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t symbols = 0, pads = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < text.size(); ++k) {
        const unsigned char b = at(body + k);
        if (b == PAD) {
            // Padding may only follow two or three symbols of the group.
            if (k < 2) return common::unexpected(invalid_symbol(body + k, b));
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding: the first "=" is the fault.
        if (pads > 0) return common::unexpected(invalid_symbol(body + first_pad, PAD));
        const std::uint8_t v = TABLE[b];
        if (v == INVALID) return common::unexpected(invalid_symbol(body + k, b));
        last_symbol = b;
        morsels[symbols++] = v;
    }
    if (!text.empty() && symbols < 2) {
        return common::unexpected(fmt::format("Invalid input length: {}", body + symbols));
    }
    if ((symbols + pads) % 4 != 0) return common::unexpected(std::string("Invalid padding"));

    const std::size_t bytes = symbols * 6 / 8;
    const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Bits that no decoded byte takes make the encoding non-canonical.
    const std::uint32_t unused = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
    if ((n & unused) != 0) {
        return common::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
    }
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(n >> (24 - 8 * k)));
    return out;
}

}  // namespace workstation::printing::payload
