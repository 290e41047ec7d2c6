#include "workstation/card.h"

#include "common/text.h"

namespace workstation::card {

std::string text(const tlv::Map& elements, uint8_t tag) {
    auto it = elements.find(tag);
    if (it == elements.end()) return {};
    // Trimmed after decoding, so a broken sequence at either end shows as U+FFFD rather than vanishing.
    return std::string(common::text::trim(common::text::decode_lossy(it->second)));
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
