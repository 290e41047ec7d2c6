/*
 * Checks how the bytes of a card's identity file become elements, then text, then the holder's
 * name. Three tables drive this: one for the element lengths and the inputs that make parsing
 * fail, one for the name taken from a whole file, and one for the decoding of a single value. The
 * cases share no changing state, and each one's name serves both as the test name and as its
 * printed form. Small helpers build the bytes, so that long or malformed elements stay readable in
 * the tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workstation/card.h"
#include "workstation/tlv.h"

namespace {

namespace card = workstation::card;
namespace tlv = workstation::tlv;
using Bytes = std::vector<uint8_t>;

// Joins literal headers with filled vectors, so a case can hold a 260-byte value without spelling
// it out.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the length as a single byte, so the value must stay below 255 bytes: 0xFF would be read
// as the start of a longer length. Longer elements are put together with cat and an explicit
// header.
Bytes element(uint8_t tag, const std::string& value) {
    Bytes out{tag, static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// ---- the element rules, through the lengths they produce ----

struct ParseCase {
    const char* name;
    Bytes data;
    std::optional<std::map<uint8_t, size_t>> sizes;  // value size per tag; none: the parse fails
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class TlvParse : public testing::TestWithParam<ParseCase> {};

TEST_P(TlvParse, ReadsElementsOrFails) {
    const ParseCase& c = GetParam();
    auto parsed = tlv::parse(c.data);
    // Settles success against failure first. Past the return below, both optionals hold a value,
    // so *c.sizes may be read.
    ASSERT_EQ(parsed.has_value(), c.sizes.has_value());
    if (!parsed) return;
    std::map<uint8_t, size_t> sizes;
    for (const auto& [tag, value] : *parsed) sizes[tag] = value.size();
    EXPECT_EQ(sizes, *c.sizes);
}

using Sizes = std::map<uint8_t, size_t>;

// Each 0xFF length byte adds 255 and the first other byte ends the length: FF 05 is 255 + 5 = 260,
// and FF FF 00 is 510. A rest made up only of zeros is padding and ends the parse. Zeros with data
// after them are elements: 00 00 is tag 0 with no value, so four zeros before tag 8 repeat tag 0,
// and a repeated tag fails the whole parse.
INSTANTIATE_TEST_SUITE_P(
    Card, TlvParse,
    testing::Values(
        ParseCase{"empty", {}, Sizes{}}, ParseCase{"zeros_only", Bytes(7, 0), Sizes{}},
        ParseCase{"length_260", cat({{0x01, 0xFF, 0x05}, Bytes(260, 0x41), {0x07, 0x01, 0x42}}), Sizes{{1, 260}, {7, 1}}},
        ParseCase{"length_510", cat({{0x01, 0xFF, 0xFF, 0x00}, Bytes(510, 0x41)}), Sizes{{1, 510}}},
        ParseCase{"length_255", cat({{0x01, 0xFF, 0x00}, Bytes(255, 0x41)}), Sizes{{1, 255}}},
        ParseCase{"one_short_of_510", cat({{0x01, 0xFF, 0xFF, 0x00}, Bytes(509, 0x41)}), std::nullopt},
        ParseCase{"length_run_at_the_end", {0x07, 0x01, 0x41, 0x01, 0xFF}, std::nullopt},
        ParseCase{"tag_without_length", {0x07}, std::nullopt},
        ParseCase{"zero_pair_is_an_element", {0x07, 0x01, 0x41, 0x00, 0x00, 0x08, 0x01, 0x42}, Sizes{{0, 0}, {7, 1}, {8, 1}}},
        ParseCase{"zero_run_inside_repeats_tag_0", {0x07, 0x01, 0x41, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x42}, std::nullopt},
        ParseCase{"zero_tail", {0x07, 0x01, 0x41, 0x00, 0x00, 0x00}, Sizes{{7, 1}}},
        ParseCase{"zero_value_before_zero_tail", {0x07, 0x02, 0x00, 0x00, 0x00, 0x00}, Sizes{{7, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the holder's name ----

struct NameCase {
    const char* name;
    Bytes identity_file;
    std::optional<std::string> holder;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class HolderName : public testing::TestWithParam<NameCase> {};

TEST_P(HolderName, FromIdentityFile) {
    EXPECT_EQ(card::holder_name(GetParam().identity_file), GetParam().holder);
}

const std::string FFFD = "\xEF\xBF\xBD";

// Tag 8 (first names) goes before tag 7 (surname), whatever their order in the file, and a blank
// part drops out together with the joining space. Blanks are trimmed at the ends only, Unicode
// ones included. One malformed element costs the whole name, even when tags 7 and 8 were read
// before it, while a bad UTF-8 byte is merely replaced.
INSTANTIATE_TEST_SUITE_P(
    Card, HolderName,
    testing::Values(
        NameCase{"first_names_then_surname", {0x07, 0x02, 0x42, 0x43, 0x08, 0x01, 0x41, 0, 0, 0, 0}, "A BC"},
        NameCase{"surname_only", element(0x07, "Peeters"), "Peeters"},
        NameCase{"first_names_only", element(0x08, "Marie Louise"), "Marie Louise"},
        NameCase{"blank_surname", cat({element(0x07, "   "), element(0x08, "A")}), "A"},
        NameCase{"both_blank", cat({element(0x07, " \t"), element(0x08, "\r\n")}), std::nullopt},
        NameCase{"trimmed_inner_kept", cat({element(0x08, " Jan  Piet\r\n"), element(0x07, "\vJanssens\f")}),
                 "Jan  Piet Janssens"},
        NameCase{"unicode_white_space", cat({element(0x07, "\xC2\xA0" "Dubois\xE3\x80\x80"), element(0x08, "Zo\xC3\xAB")}),
                 "Zo\xC3\xAB Dubois"},
        NameCase{"empty", {}, std::nullopt},
        NameCase{"zeros_only", Bytes(4, 0), std::nullopt},
        NameCase{"after_a_long_element",
                 cat({{0x01, 0xFF, 0x05}, Bytes(260, 0x30), element(0x07, "Maes"), Bytes(3, 0)}), "Maes"},
        NameCase{"length_past_the_end", cat({element(0x07, "BC"), element(0x08, "A"), {0x09, 0x05, 0x41}}),
                 std::nullopt},
        NameCase{"repeated_tag", cat({element(0x07, "A"), element(0x08, "B"), element(0x07, "C")}), std::nullopt},
        NameCase{"zeros_then_more_data", cat({element(0x07, "A"), Bytes(4, 0), element(0x08, "B")}), std::nullopt},
        NameCase{"invalid_utf8", {0x07, 0x03, 0x42, 0xFF, 0x43, 0x08, 0x01, 0x41}, "A B" + FFFD + "C"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- decoding: each maximal invalid subsequence becomes one U+FFFD ----

struct TextCase {
    const char* name;
    std::string raw;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class CardText : public testing::TestWithParam<TextCase> {};

TEST_P(CardText, DecodesLossily) {
    // The map is built by hand, bypassing the parser, so only decoding and trimming are tested. A
    // tag that is absent gives an empty string and no error.
    tlv::Map elements{{0x07, Bytes(GetParam().raw.begin(), GetParam().raw.end())}};
    EXPECT_EQ(card::text(elements, 0x07), GetParam().text);
    EXPECT_EQ(card::text(elements, 0x08), "");
}

// E2 82 is a valid beginning cut short, so its two bytes give one replacement. ED A0 80 gives
// three, because A0 cannot follow ED and each byte then fails alone. The result is trimmed as
// well, which empties the last case. The literal "\xE2\x82" "A" is split because the hex escape
// would otherwise take in the A.
INSTANTIATE_TEST_SUITE_P(
    Card, CardText,
    testing::Values(TextCase{"bad_continuation", "\xC3\x28", FFFD + "("},
                    TextCase{"cut_short_at_the_end", "ab\xE2\x82", "ab" + FFFD},
                    TextCase{"cut_short_inside", "\xE2\x82" "A", FFFD + "A"},
                    TextCase{"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
                    TextCase{"overlong", "\xC0\xAF", FFFD + FFFD},
                    TextCase{"past_10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
                    TextCase{"four_bytes_valid", "\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
                    TextCase{"next_line_and_line_separator", " \xC2\x85\xE2\x80\xA8", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
