// JSON on nlohmann-json, with the two things it does not do by itself: a strict reader that refuses
// duplicate keys and a byte-order mark, and a writer that never throws on invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace common::json {

using Json = nlohmann::json;

// Reads one JSON value. Refuses a leading byte-order mark, a duplicate key in any object, trailing
// content and invalid UTF-8 in strings. The error is nlohmann's message, or "duplicate key" / "byte order mark".
common::Expected<Json> parse_strict(std::string_view text);

// Reads one JSON value like parse_strict, except that a key given twice in an object is not an error: its
// value becomes a discarded value (is_discarded()), so a reader can refuse the keys it reads when they are
// doubled and still skip doubled keys it does not know.
common::Expected<Json> parse_marking_duplicates(std::string_view text);

// Reads one JSON value as nlohmann does (the last of duplicate keys wins, a BOM is skipped); an error text on failure.
common::Expected<Json> parse_lenient(std::string_view text);

// Compact text (no blanks), the keys of every object in ascending byte order (nlohmann's default object
// keeps them so). Invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump(const Json& value);

}  // namespace common::json
