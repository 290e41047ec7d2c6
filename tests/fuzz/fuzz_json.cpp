// Fuzzes the three JSON readers against each other and the writer against them.
//
// The readers differ in three things only: the strict one refuses a doubled key, which the marking one keeps
// (marked) and the lenient one lets the last of win; the marking one alone keeps a number beyond the range
// of a double (marked), which the others refuse; the lenient one alone reads past a byte-order mark. So
// what the strict reader takes, the other two take as the same value; what the marking reader takes, the
// lenient one takes unless a number overflowed; and every refusal between them names one of those
// differences. Any value read is written as text that the strict reader takes back as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace {

namespace json = common::json;

void check_written(const json::Json& value) {
    const std::string text = json::dump(value);
    auto back = json::parse_strict(text);
    if (!back || *back != value) __builtin_trap();
    if (json::dump(*back) != text) __builtin_trap();
}

bool overflowed(const std::string& error) { return error.find("number overflow") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto strict = json::parse_strict(text);
    const auto marking = json::parse_marking_duplicates(text);
    const auto lenient = json::parse_lenient(text);

    if (strict) {
        if (!marking || *marking != *strict) __builtin_trap();
        if (!lenient || *lenient != *strict) __builtin_trap();
        check_written(*strict);
    } else if (marking && strict.error() != "duplicate key" && !overflowed(strict.error())) {
        __builtin_trap();
    }
    if (marking && !lenient && !overflowed(lenient.error())) __builtin_trap();
    if (lenient) {
        if (!marking && marking.error() != "byte order mark") __builtin_trap();
        check_written(*lenient);
    }
    return 0;
}
