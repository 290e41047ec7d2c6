// IEEE 1284 device identifiers: the reply of the printer class's GET_DEVICE_ID request and the
// "KEY:value;" fields of the identifier text.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace workstation::printing::ieee1284 {

// The identifier text of a GET_DEVICE_ID reply (two big-endian length bytes that count themselves,
// then the text), or none when the reply holds no text.
std::optional<std::string> from_wire(std::span<const unsigned char> reply);

// The identifier's fields by upper-case key; a later field with the same key replaces an earlier one.
std::map<std::string, std::string> fields(std::string_view device_id);

}  // namespace workstation::printing::ieee1284
