#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"

#include <functional>

namespace {

using common::json::parse_strict;

TEST(StrictJson, RefusesWhatLenientReadingHides) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,{"c":null}]})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"o":{"k":1,"k":1}})", false},
        {R"([{"k":1},{"k":2}])", true},  // same key in sibling objects is fine
        {"\xEF\xBB\xBF{}", false},
        {"{} x", false},
        {"\"\xFF\"", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(parse_strict(c.text)), c.ok) << c.text;
    EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate key");
    // nlohmann's lexer takes a NUL byte for the end of the text: what follows must not go unread.
    for (const std::string& text : {std::string("[1]\0x", 5), std::string("null\0\0", 6)}) {
        EXPECT_FALSE(parse_strict(text));
        EXPECT_FALSE(common::json::parse_marking_duplicates(text));
        EXPECT_FALSE(common::json::parse_lenient(text));
    }
    EXPECT_EQ(parse_strict(R"({"a":[1,2,{"b":"x"}]})")->at("a").at(2).at("b"), "x");
}

// Long strings of plain characters skip the character-by-character lexer; the value and the errors are
// what reading them one character at a time gives.
TEST(StrictJson, LongStringsReadAsTheyAre) {
    const std::string a(5000, 'A'), k(4096, 'k'), b = std::string(6000, 'b') + "\\n";
    const std::string texts[] = {
        "{\"a\":\"" + a + "\",\"" + k + "\":[\"x\\\"y\",\"" + b + "\",\"" + a + "\"],\"z\":\"" + a + "é\"}",
        "[\"" + a + "\"]",
        "\"" + a + "\"",
    };
    for (const auto& text : texts) {
        auto read = parse_strict(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, nlohmann::json::parse(text));
    }
    const std::string bad[] = {
        "{\"a\":\"" + a + "\" x}",                                 // after a long string
        "{\"a\":\"" + a + "\",\"b\":\"" + a + "\x01\"}",  // a control character inside one
        "[\"" + a + "\",\"" + a,                                   // unterminated
    };
    for (const auto& text : bad) {
        std::string thrown;
        try {
            ADD_FAILURE() << "read as " << nlohmann::json::parse(text).type_name();
        } catch (const nlohmann::json::parse_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(parse_strict(text).error(), thrown);
    }
    EXPECT_EQ(parse_strict("{\"" + k + "\":1,\"" + k + "\":2}").error(), "duplicate key");
    auto marked = common::json::parse_marking_duplicates("{\"" + k + "\":1,\"" + k + "\":2,\"a\":\"" + a + "\"}");
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->at(k).is_discarded());
    EXPECT_EQ(marked->at("a"), a);
}

// The parser stops at a number beyond the range of a double wherever it stands; the marking reader gives it
// as a discarded value in its place, so a reader can skip it in a member it does not know.
TEST(JsonReaders, MarkNumbersBeyondADouble) {
    const std::string a(5000, 'a');  // a long string, which the readers cut out and put back
    const std::string text =
        R"({"s":"null 1e400 \" null","x":1e400,"l":[null,-1E+400,null,1e308,"1e400"],"a":")" + a + R"(","n":null})";
    EXPECT_FALSE(common::json::parse_strict(text));
    EXPECT_FALSE(common::json::parse_lenient(text));
    auto marked = common::json::parse_marking_duplicates(text);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(marked->at("s"), "null 1e400 \" null");
    EXPECT_TRUE(marked->at("x").is_discarded());
    const auto& l = marked->at("l");
    EXPECT_TRUE(l.at(0).is_null());
    EXPECT_TRUE(l.at(1).is_discarded());
    EXPECT_TRUE(l.at(2).is_null());
    EXPECT_EQ(l.at(3), 1e308);
    EXPECT_EQ(l.at(4), "1e400");
    EXPECT_EQ(marked->at("a"), a);
    EXPECT_TRUE(marked->at("n").is_null());
    EXPECT_TRUE(common::json::parse_marking_duplicates("1e400")->is_discarded());
    // Only a well-formed number is one: other faults, and text that runs on after such a number, still refuse.
    for (const char* bad : {R"({"x":1e400,})", R"({"x":1e400e5})", "1e400.5", "[1e4001e400]", "[-1e400-1]", "01e400",
                            "[1e400null]", "[1.e400]", "-e400", "[1e400 1]"}) {
        EXPECT_FALSE(common::json::parse_marking_duplicates(bad)) << bad;
    }
    for (const char* good : {"[-0.5e400,1E+400,0.1e-1,-9.9e999]", "{\"x\":123e400 }"}) {
        auto read = common::json::parse_marking_duplicates(good);
        ASSERT_TRUE(read) << good << ": " << read.error();
    }
    EXPECT_EQ(common::json::overflowing_numbers_as_null(R"([1e400,"1e400",-2e-400,0])"), R"([null,"1e400",-2e-400,0])");
}

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

// Every reader stops at the bound before it builds (and later copies or writes) a value that deep.
TEST(JsonReaders, RefuseNestingBeyondTheBound) {
    using common::json::MAX_DEPTH;
    const std::function<common::Expected<common::json::Json>(std::string_view)> readers[] = {
        common::json::parse_strict, common::json::parse_marking_duplicates, common::json::parse_lenient};
    std::string objects;
    for (std::size_t i = 0; i < MAX_DEPTH; ++i) objects += R"({"k":)";
    objects += "1" + std::string(MAX_DEPTH, '}');
    for (const auto& read : readers) {
        EXPECT_TRUE(read(nested(MAX_DEPTH, '[', ']')));
        EXPECT_TRUE(read(objects));
        EXPECT_EQ(read(nested(MAX_DEPTH + 1, '[', ']')).error(), "nested deeper than 512 levels");
        EXPECT_EQ(read("[" + objects + "]").error(), "nested deeper than 512 levels");
        // Far deeper than any stack would hold if reading, copying or freeing recursed per level.
        EXPECT_FALSE(read(nested(1'000'000, '[', ']')));
        EXPECT_FALSE(read(std::string(1'000'000, '[')));
    }
    // The check that builds no value keeps the same bound.
    EXPECT_TRUE(common::json::is_one_value(nested(MAX_DEPTH, '[', ']')));
    EXPECT_TRUE(common::json::is_one_value(objects));
    EXPECT_FALSE(common::json::is_one_value(std::string(MAX_DEPTH + 1, '[') + "1" + std::string(MAX_DEPTH + 1, ']')));
    EXPECT_FALSE(common::json::is_one_value("[" + objects + "]"));
    EXPECT_FALSE(common::json::is_one_value(std::string(1'000'000, '[')));
    // The lenient reader keeps its other rules: the last of a doubled key wins, a byte-order mark is skipped.
    EXPECT_EQ(common::json::parse_lenient(R"({"a":1,"a":2})")->at("a"), 2);
    EXPECT_TRUE(common::json::parse_lenient("\xEF\xBB\xBF[1]"));
}

// One JSON value, and nothing else, whether the text leaves room beyond its end or not.
TEST(JsonCheck, OneValueAndNothingElse) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"user":{"id":"m-1"},"a":[1,-2.5e3,true,null,"\u00e9\n"]})", true},
        {" \n[]\t ", true},
        {"\"caf\xC3\xA9\"", true},
        {"0", true},
        {"", false},
        {"   ", false},
        {"1 2", false},
        {"{} x", false},
        {"[1,]", false},
        {R"({"a":1,})", false},
        {"{\"a\"}", false},
        {"\"open", false},
        {"\"caf\xC3\"", false},   // a cut UTF-8 sequence
        {"\"\xFF\"", false},
        {"[1e999]", false},
        {"[18446744073709551615,-9223372036854775808]", true},
        {"[18446744073709551616]", false},  // beyond 64 bits: dump never writes such an integer
        {"NaN", false},
        {"'x'", false},
        {std::string("[1]\0", 4), false},
        {std::string("null\0\0", 6), false},
        {std::string("7\0", 2), false},
        {std::string("\"a\0\"", 4), false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(common::json::is_one_value(text), expected) << text;
        std::string roomy;
        roomy.reserve(text.size() + common::json::CHECK_PADDING);
        roomy = text;
        EXPECT_EQ(common::json::is_one_value(roomy), expected) << text;
    }
}

TEST(JsonDump, IsCompactSortedAndNeverThrows) {
    common::json::Json j = {{"b", 1}, {"a", "x y"}};
    EXPECT_EQ(common::json::dump(j), R"({"a":"x y","b":1})");
    common::json::Json bad = std::string("a\xFF");
    EXPECT_EQ(common::json::dump(bad), "\"a\xEF\xBF\xBD\"");
}

// Answers cross to the page with every character beyond ASCII escaped: the text must read back as the same
// value, in ASCII alone.
TEST(JsonText, EscapedBeyondAsciiReadsBackAsTheSameValue) {
    struct Case {
        std::string text, escaped;
    };
    const Case cases[] = {
        {R"({"a":[1,"x y"]})", R"({"a":[1,"x y"]})"},
        {"{\"D\xE2\x80\x99Hondt \xC3\xA9\":\"\xC3\xBC\"}", R"({"D\u2019Hondt \u00e9":"\u00fc"})"},
        {"[\"\xF0\x9F\x98\x80\\u00e9\"]", R"(["\ud83d\ude00\u00e9"])"},  // beyond U+FFFF: a surrogate pair
        {"\"a\xFF\xC3\"", R"("a\ufffd\ufffd")"},                            // invalid UTF-8: U+FFFD, as the page would read it
    };
    for (const auto& c : cases) {
        const std::string escaped = common::text::escape_beyond_ascii(c.text);
        EXPECT_EQ(escaped, c.escaped) << c.text;
        auto before = parse_strict(common::text::decode_lossy(c.text));
        auto after = parse_strict(escaped);
        ASSERT_TRUE(before && after) << c.text;
        EXPECT_EQ(*before, *after) << c.text;
    }
}

}  // namespace
