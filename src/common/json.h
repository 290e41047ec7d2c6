// JSON on nlohmann-json, with the things it does not do by itself: a strict reader that refuses
// duplicate keys and a byte-order mark, a bound on nesting for every reader, and a writer that never throws
// on invalid UTF-8. A check of text that is handed on as text, without building a value, uses simdjson's
// validating parser (a few times faster).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace common::json {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects any reader here accepts (the top-level value is depth 1).
// Copying, comparing and writing a value recurse once per level, so text from outside (a page, the service,
// a file) is refused beyond this before a value is built; real documents stay far below it.
inline constexpr std::size_t MAX_DEPTH = 512;
// A reader with a SAX handler of its own counts its open arrays and objects against it.

// Every reader here refuses text nested deeper than MAX_DEPTH ("nested deeper than 512 levels").

// Reads one JSON value. Refuses a leading byte-order mark, a duplicate key in any object, trailing
// content and invalid UTF-8 in strings. The error is nlohmann's message, or "duplicate key" / "byte order mark".
common::Expected<Json> parse_strict(std::string_view text);

// Reads one JSON value like parse_strict, except that a key given twice in an object is not an error: its
// value becomes a discarded value (is_discarded()), so a reader can refuse the keys it reads when they are
// doubled and still skip doubled keys it does not know. A number beyond the range of a double, which the
// other readers refuse wherever it stands, becomes a discarded value in the same way.
common::Expected<Json> parse_marking_duplicates(std::string_view text);

// Reads one JSON value as nlohmann does (the last of duplicate keys wins, a BOM is skipped); an error text on failure.
common::Expected<Json> parse_lenient(std::string_view text);

// The text with every number beyond the range of a double replaced by null, strings passed over whole: for a
// reader of its own that skips members it does not know, which the parser would otherwise stop at such a
// number before the reader could skip it.
std::string overflowing_numbers_as_null(std::string_view text);

// The texts of a record of named texts: an object holding each of `names` as a text (any other member
// ignored), or an array of exactly those texts in that order. In the order of `names`; none for anything else.
std::optional<std::vector<std::string>> texts_of(const Json& value, std::initializer_list<std::string_view> names);

// Reads such a record as the keychain keeps it: a leading byte-order mark is read past, each of `names` must
// stand once, and any other member is skipped, even doubled or holding a number beyond the range of a double
// (parse_marking_duplicates). None when the text is not one.
std::optional<std::vector<std::string>> read_texts(std::string_view text, std::initializer_list<std::string_view> names);

// Whether `text` is one JSON value: valid UTF-8, nothing after the value but blanks, arrays and objects
// nested no deeper than MAX_DEPTH around a value (an empty one innermost may be one deeper), integers within
// 64 bits (dump writes any other number as a double). One validating
// pass; no value is built. It reads up to CHECK_PADDING bytes beyond the text's end: a text whose capacity
// leaves that much room is read in place, any other is copied first.
bool is_one_value(const std::string& text);
inline constexpr std::size_t CHECK_PADDING = 64;

// Compact text (no blanks), the keys of every object in ascending byte order (nlohmann's default object
// keeps them so). Invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump(const Json& value);

}  // namespace common::json
