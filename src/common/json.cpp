#include "common/json.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace common::json {
namespace {

// Long strings of plain characters (printable ASCII, no escape) read as themselves whatever reads them, and
// nlohmann's lexer takes one character at a time (a print job's payload of megabytes took it a good part of
// a second): such strings are cut out of the text before it is lexed, each left as "", and put back whole.
constexpr std::size_t LONG_STRING = 4096;

// A string cut out: its place among the text's strings (keys and values, in order) and its content.
struct Cut {
    std::size_t token;
    std::string_view content;
};

// The text with its long plain strings emptied, and the strings cut; none when there is no such string. A
// string is recognised the way the lexer does up to its first error (a quote outside a string starts one);
// an unterminated string ends the search.
std::optional<std::string> cut_long_strings(std::string_view text, std::vector<Cut>& cuts) {
    std::string rest;
    std::size_t token = 0, kept = 0;
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
        const std::size_t begin = at + 1;
        std::size_t end = begin;
        bool plain = true;
        while (end < text.size() && text[end] != '"') {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c == '\\') {
                plain = false;
                end += 2;
                continue;
            }
            plain = plain && c >= 0x20 && c <= 0x7E;
            ++end;
        }
        if (end >= text.size()) break;
        if (plain && end - begin >= LONG_STRING) {
            rest.append(text.substr(kept, begin - kept));
            cuts.push_back({token, text.substr(begin, end - begin)});
            kept = end;
        }
        ++token;
        at = end + 1;
    }
    if (cuts.empty()) return std::nullopt;
    rest.append(text.substr(kept));
    return rest;
}

// Builds the DOM like nlohmann's own SAX parser, and remembers the keys of each open object.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Json root;
    std::string error;
    enum class Duplicates { Refuse, Mark, LastWins } duplicates = Duplicates::Refuse;

    bool null() {
        // A null that stands in for a number beyond the range of a double becomes a discarded value.
        const bool overflowed = overflows && next_overflow_ < overflows->size() && (*overflows)[next_overflow_] == nulls_;
        next_overflow_ += overflowed;
        ++nulls_;
        return put(overflowed ? Json(Json::value_t::discarded) : Json(nullptr));
    }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) {
        restore(v);
        return put(Json(std::move(v)));
    }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        Json* obj = put_container(Json::object());
        stack_.push_back({obj, {}, {}});
        return true;
    }
    bool key(string_t& k) {
        restore(k);
        auto& top = stack_.back();
        if (duplicates != Duplicates::LastWins && !top.keys.insert(k).second) {
            if (duplicates == Duplicates::Refuse) {
                error = "duplicate key";
                return false;
            }
            top.duplicates.insert(k);
        }
        top.pending_key = k;
        return true;
    }
    bool end_object() {
        auto& top = stack_.back();
        for (const auto& k : top.duplicates) (*top.node)[k] = Json(Json::value_t::discarded);
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        Json* arr = put_container(Json::array());
        stack_.push_back({arr, {}, {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error.empty()) error = ex.what();
        overflowed = ex.id == NUMBER_OVERFLOW;
        return false;
    }

    // The strings cut out of the text being read, put back as their turn comes.
    const std::vector<Cut>* cuts = nullptr;
    // The places among the text's nulls of those that stand in for a number beyond the range of a double.
    const std::vector<std::size_t>* overflows = nullptr;
    // The reading stopped at a number beyond the range of a double.
    bool overflowed = false;

private:
    static constexpr int NUMBER_OVERFLOW = 406;  // nlohmann's out_of_range.406
    std::size_t token_ = 0, next_cut_ = 0;
    std::size_t nulls_ = 0, next_overflow_ = 0;
    void restore(string_t& s) {
        if (cuts && next_cut_ < cuts->size() && (*cuts)[next_cut_].token == token_) s = (*cuts)[next_cut_++].content;
        ++token_;
    }

    struct Frame {
        Json* node;
        std::set<std::string> keys;
        std::set<std::string> duplicates;
        std::string pending_key;
    };
    std::vector<Frame> stack_;

    bool deeper() {
        if (stack_.size() < MAX_DEPTH) return true;
        error = "nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
        return false;
    }

    Json* put_container(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        auto& top = stack_.back();
        if (top.node->is_array()) {
            top.node->push_back(std::move(value));
            return &top.node->back();
        }
        return &((*top.node)[top.pending_key] = std::move(value));
    }
    bool put(Json value) {
        put_container(std::move(value));
        return true;
    }
};

}  // namespace

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the JSON number that starts at `at` ends, as the parser's lexer ends it: the longest run of
// -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?. `at` itself when no number starts there.
std::size_t number_end(std::string_view text, std::size_t at) {
    const auto digits = [&](std::size_t i) {
        while (i < text.size() && is_digit(text[i])) ++i;
        return i;
    };
    const auto digit_at = [&](std::size_t i) { return i < text.size() && is_digit(text[i]); };
    std::size_t i = at + (text[at] == '-');
    if (!digit_at(i)) return at;
    i = text[i] == '0' ? i + 1 : digits(i);
    if (i < text.size() && text[i] == '.' && digit_at(i + 1)) i = digits(i + 1);
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const std::size_t sign = i + 1 + (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-'));
        if (digit_at(sign)) i = digits(sign);
    }
    return i;
}

// The text with every number beyond the range of a double replaced by null; `nulls`, when given, receives
// the places of those nulls among all the nulls of the text, in order. Strings are passed over whole.
std::string overflows_as_null(std::string_view text, std::vector<std::size_t>* nulls) {
    std::string out;
    out.reserve(text.size());
    std::size_t seen_nulls = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
        } else if (const std::size_t end = number_end(text, i); end != i) {
            // Only a whole number: whatever runs on after it is left for the reader to refuse.
            const std::string_view number = text.substr(i, end - i);
            bool overflows = false;
            try {
                [[maybe_unused]] const auto value = Json::parse(number);
            } catch (const Json::out_of_range&) {
                overflows = true;
            }
            if (overflows && nulls) nulls->push_back(seen_nulls);
            seen_nulls += overflows;
            out.append(overflows ? std::string_view("null") : number);
            i = end;
        } else if (text.substr(i, 4) == "null") {
            ++seen_nulls;
            out.append("null");
            i += 4;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

using Duplicates = StrictBuilder::Duplicates;

// One reading of `text`; `overflowed`, when given, tells whether it stopped at a number beyond the range of a double.
common::Expected<Json> read_once(std::string_view text, Duplicates duplicates, const std::vector<std::size_t>* overflows,
                                 bool* overflowed) {
    const auto read = [&](std::string_view source, const std::vector<Cut>* cuts) -> common::Expected<Json> {
        StrictBuilder builder;
        builder.duplicates = duplicates;
        builder.cuts = cuts;
        builder.overflows = overflows;
        bool ok = false;
        try {
            ok = Json::sax_parse(source.begin(), source.end(), &builder, Json::input_format_t::json, true);
        } catch (const std::exception& e) {
            return common::unexpected(std::string(e.what()));
        }
        if (overflowed) *overflowed = !ok && builder.overflowed;
        if (!ok) return common::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
        return std::move(builder.root);
    };
    std::vector<Cut> cuts;
    if (auto rest = cut_long_strings(text, cuts)) {
        auto value = read(*rest, &cuts);
        if (value) return value;
        // Emptied strings move the positions an error names: the whole text says where it is.
    }
    return read(text, nullptr);
}

common::Expected<Json> parse_checked(std::string_view text, Duplicates duplicates) {
    // nlohmann's lexer skips a byte-order mark; only the lenient reader lets it.
    if (duplicates != Duplicates::LastWins && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return common::unexpected("byte order mark");
    }
    // nlohmann's lexer ends the text at a NUL byte outside a string, leaving whatever follows unread; JSON
    // text never holds one raw.
    if (text.find('\0') != std::string_view::npos) return common::unexpected("NUL byte in JSON text");
    bool overflowed = false;
    auto value = read_once(text, duplicates, nullptr, &overflowed);
    if (value || !overflowed || duplicates != Duplicates::Mark) return value;
    // The parser stops at such a number wherever it stands, before a reader could skip it in a member it does
    // not know: read again with each one in place as a discarded value.
    std::vector<std::size_t> overflows;
    const std::string readable = overflows_as_null(text, &overflows);
    return read_once(readable, duplicates, &overflows, nullptr);
}

}  // namespace

std::string overflowing_numbers_as_null(std::string_view text) { return overflows_as_null(text, nullptr); }

common::Expected<Json> parse_strict(std::string_view text) { return parse_checked(text, Duplicates::Refuse); }

common::Expected<Json> parse_marking_duplicates(std::string_view text) {
    return parse_checked(text, Duplicates::Mark);
}

// nlohmann's own DOM parser has no bound on nesting: the same builder, with the last of a doubled key winning.
common::Expected<Json> parse_lenient(std::string_view text) { return parse_checked(text, Duplicates::LastWins); }

std::optional<std::vector<std::string>> texts_of(const Json& value, std::initializer_list<std::string_view> names) {
    std::vector<std::string> texts;
    if (value.is_array()) {
        if (value.size() != names.size()) return std::nullopt;
        for (const auto& item : value) {
            if (!item.is_string()) return std::nullopt;
            texts.push_back(item.get<std::string>());
        }
        return texts;
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto name : names) {
        // A doubled key's value is discarded, which is not a text.
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        texts.push_back(it->get<std::string>());
    }
    return texts;
}

std::optional<std::vector<std::string>> read_texts(std::string_view text, std::initializer_list<std::string_view> names) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto parsed = parse_marking_duplicates(text);
    if (!parsed) return std::nullopt;
    return texts_of(*parsed, names);
}

static_assert(CHECK_PADDING >= simdjson::SIMDJSON_PADDING);

bool is_one_value(const std::string& text) {
    // A parser of its own each time: its buffers grow with the text, and are not kept once it is checked.
    simdjson::dom::parser parser;
    // simdjson counts the innermost value as a level too, unless it is an empty array or object.
    if (parser.allocate(text.size(), MAX_DEPTH + 1) != simdjson::SUCCESS) return false;
    return parser.parse(text).error() == simdjson::SUCCESS;  // copies only a text without the room
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace common::json
