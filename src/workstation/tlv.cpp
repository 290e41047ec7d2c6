/*
 * Cuts a card file into its elements in one forward walk, checking each length against the bytes
 * left before it copies the value; one broken element voids the whole result.
 */
#include "workstation/tlv.h"

namespace workstation::tlv {

std::optional<Map> parse(std::span<const uint8_t> data) {
    const size_t n = data.size();
    // Everything from `padding` on is zero bytes: a tail that holds no element.
    size_t padding = n;
    while (padding > 0 && data[padding - 1] == 0x00) --padding;

    Map elements;
    size_t i = 0;
    while (i < padding) {
        const uint8_t tag = data[i];
        size_t pos = i + 1;
        size_t length = 0;
        for (;;) {
            if (pos >= n) return std::nullopt;
            const uint8_t b = data[pos++];
            // FF FF 05 gives 255 + 255 + 5 = 515, and FF 00 gives exactly 255.
            length += b;
            if (b != 0xFF) break;
        }
        // Measured against n, not `padding`, because a value may itself end in zero bytes.
        if (length > n - pos) return std::nullopt;
        if (!elements.try_emplace(tag, data.begin() + pos, data.begin() + pos + length).second) return std::nullopt;
        i = pos + length;
    }
    return elements;
}

}  // namespace workstation::tlv
