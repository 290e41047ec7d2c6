// The card holder's display name, taken from the identity file of the chip.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "workstation/tlv.h"

namespace workstation::card {

inline constexpr uint8_t TAG_SURNAME = 0x07;
inline constexpr uint8_t TAG_FIRST_NAMES = 0x08;

// The tag's value as UTF-8 text (invalid sequences become U+FFFD), without leading and trailing Unicode
// white space; empty when the tag is absent.
std::string text(const tlv::Map& elements, uint8_t tag);

// "first names surname", either part left out when blank; nothing when the file cannot be parsed or both
// parts are blank.
std::optional<std::string> holder_name(std::span<const uint8_t> identity_file);

}  // namespace workstation::card
