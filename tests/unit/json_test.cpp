#include <gtest/gtest.h>

#include "common/json.h"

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
    EXPECT_EQ(parse_strict(R"({"a":[1,2,{"b":"x"}]})")->at("a").at(2).at("b"), "x");
}

TEST(JsonDump, IsCompactSortedAndNeverThrows) {
    common::json::Json j = {{"b", 1}, {"a", "x y"}};
    EXPECT_EQ(common::json::dump(j), R"({"a":"x y","b":1})");
    common::json::Json bad = std::string("a\xFF");
    EXPECT_EQ(common::json::dump(bad), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
