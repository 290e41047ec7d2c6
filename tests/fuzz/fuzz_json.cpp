// Fuzzes the three JSON readers against each other and the writer against them.
//
// The readers differ in three things only: the strict one refuses a doubled key, which the marking one keeps
// (marked) and the lenient one lets the last of win; the marking one alone keeps a number beyond the range
// of a double (marked), which the others refuse; the lenient one alone reads past a byte-order mark. So
// what the strict reader takes, the other two take as the same value; what the marking reader takes, the
// lenient one takes unless a number overflowed; and every refusal between them names one of those
// differences. The marking reader takes exactly the texts without a byte-order mark that the lenient one
// takes once each such number, as nlohmann's own lexer ends it, stands as null. Any value read is written
// as text that the strict reader takes back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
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

// Where nlohmann's parser stops, and whether at a number beyond the range of a double (then `end` is where
// that number ends and `number` is its text).
struct Stop {
    std::size_t end = 0;
    std::string number;
    bool overflow = false;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::Json::number_integer_t) { return true; }
    bool number_unsigned(json::Json::number_unsigned_t) { return true; }
    bool number_float(json::Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        overflow = e.id == 406;  // out_of_range.406: number overflow
        end = position;
        number = token;
        return false;
    }
};

// The text with each number beyond the range of a double that nlohmann's parser stops at, in turn, put as null.
std::string with_overflows_as_null(std::string text) {
    for (;;) {
        Stop stop;
        json::Json::sax_parse(text, &stop, json::Json::input_format_t::json, true);
        if (!stop.overflow) return text;
        text.replace(stop.end - stop.number.size(), stop.number.size(), "null");
    }
}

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
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    if (bool(marking) != (!bom && json::parse_lenient(with_overflows_as_null(std::string(text))))) __builtin_trap();
    return 0;
}
