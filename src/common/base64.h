// Standard base64 (RFC 4648, alphabet with "+" and "/", padded with "="), with a strict decoder: it
// accepts exactly the texts that `encode` produces, so a secret read back is the one that was written.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace common::base64 {

// The padded encoding of `bytes`.
std::string encode(std::string_view bytes);

// Decodes a padded text. Refuses a length that is not a multiple of four ("bad base64 length"), any
// character outside the alphabet, blanks and line breaks included ("bad base64 character"), "=" anywhere
// but in the last one or two places of the text ("bad base64 padding") and set bits after the last
// encoded byte ("bad base64 trailing bits").
common::Expected<std::string> decode(std::string_view text);

}  // namespace common::base64
