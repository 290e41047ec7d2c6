/*
 * Takes a printer's device identifier from raw reply to text (`from_wire`), and from text to a map
 * of fields (`fields`), tolerating wrong lengths and malformed pieces.
 */
#include "workstation/printing/ieee1284.h"

#include <algorithm>

#include "common/text.h"

namespace workstation::printing::ieee1284 {

std::optional<std::string> from_wire(std::span<const unsigned char> reply) {
    if (reply.size() < 2) return std::nullopt;
    const std::size_t declared = (std::size_t{reply[0]} << 8) | reply[1];
    // The declared length counts its own two bytes and is capped by what arrived: 10 declared in a
    // 64-byte reply gives 8 bytes of text, 100 declared gives 62, and 0 or 1 gives none.
    const std::size_t n = declared < 2 ? 0 : std::min(declared, reply.size()) - 2;
    auto body = reply.subspan(2, n);
    auto zero = std::find(body.begin(), body.end(), 0);
    body = body.first(static_cast<std::size_t>(zero - body.begin()));
    std::string decoded = common::text::decode_lossy(body);
    std::string trimmed(common::text::trim(decoded));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::map<std::string, std::string> fields(std::string_view device_id) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The last piece sets `start` to size + 1, which ends the loop; after a closing ";" one empty
    // piece is still seen and skipped for want of a colon.
    while (start <= device_id.size()) {
        std::size_t end = device_id.find(';', start);
        if (end == std::string_view::npos) end = device_id.size();
        std::string_view piece = device_id.substr(start, end - start);
        start = end + 1;
        std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(common::text::trim(piece.substr(0, colon)));
        std::string_view value = common::text::trim(piece.substr(colon + 1));
        for (char& c : key) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        // Skipped before the assignment, so an empty value does not wipe out an earlier one of the
        // same key.
        if (key.empty() || value.empty()) continue;
        out[key] = std::string(value);
    }
    return out;
}

}  // namespace workstation::printing::ieee1284
