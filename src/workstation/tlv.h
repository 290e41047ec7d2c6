// The tag-length-value elements of the identity card's data files: a 1-byte tag, a length where every
// 0xFF byte adds 255 and announces one more length byte, then the value. Zero bytes may pad the end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace workstation::tlv {

// Tag to value; a tag occurs at most once.
using Map = std::map<uint8_t, std::vector<uint8_t>>;

// The elements of the data, or nothing when the data breaks the element rules (a missing length byte, a
// length run at the end, a value past the end, a repeated tag).
std::optional<Map> parse(std::span<const uint8_t> data);

}  // namespace workstation::tlv
