// A print job's payload: standard base64 (alphabet with "+" and "/", canonical "=" padding, nothing else)
// decoded into the printer's bytes, with the error texts that the service receives for a bad payload.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace workstation::printing::payload {

// The bytes, or the first fault found, as one of:
//   "Invalid symbol {byte}, offset {offset}."      a byte outside the alphabet, or "=" out of place
//   "Invalid input length: {length}"                a last group of one symbol
//   "Invalid last symbol {byte}, offset {offset}."  set bits after the last encoded byte
//   "Invalid padding"                               missing or extra "="
// Bytes are written as decimal numbers, offsets from 0.
common::Expected<std::string> decode(std::string_view text);

}  // namespace workstation::printing::payload
