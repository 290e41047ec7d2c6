// Runs the shared URL conformance cases of tests/data/urltestdata.json against common::url.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/url.h"

namespace {

using common::json::Json;

// Cases this parser is known to get wrong, with the reason. Every other case must pass, and a listed case
// that starts passing must leave the list.
// International domain names are handled only for the characters whose treatment needs no IDNA tables
// (see domain_to_ascii in url.cpp); these need the tables.
const std::map<std::string, std::string> known_gaps = {
    {"ftp://%e2%98%83", "U+2603 (snowman) is valid in a domain name, which only the IDNA tables tell"},
    {"https://%e2%98%83", "U+2603 (snowman) is valid in a domain name, which only the IDNA tables tell"},
    {"file://loC\U0001D400\U0001D40B\U0001D407\U0001D428\U0001D42C\U0001D42D/usr/bin",
     "mathematical bold letters map to ASCII letters (\"localhost\") only through the IDNA tables"},
};

// Returns an empty string when the parser does what the case asks, otherwise a text that says what
// went wrong. SharedCases decides what that text means, so a listed case can fail here without
// failing the test.
std::string check_case(const Json& c) {
    const std::string input = c.at("input").get<std::string>();
    const bool expect_failure = c.value("failure", false);

    std::optional<common::url::Url> base;
    if (!c.at("base").is_null()) {
        auto parsed_base = common::url::parse(c.at("base").get<std::string>());
        // A base that does not parse already satisfies a case that expects failure. In a case that
        // expects success it ends the check, since there is nothing to resolve the input against.
        if (!parsed_base) return expect_failure ? "" : "base failed to parse: " + parsed_base.error();
        base = *parsed_base;
    }
    // Null stands for "no base". Otherwise the pointer leads into the optional above, which must
    // outlive the call.
    auto url = common::url::parse(input, base ? &*base : nullptr);
    if (expect_failure) return url ? "parsed as " + url->href() + ", expected failure" : "";
    if (!url) return "failed: " + url.error();

    std::ostringstream diff;
    const std::pair<const char*, std::string> fields[] = {
        {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
        {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
        {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
        {"hash", url->hash()},         {"origin", url->origin()},
    };
    for (const auto& [name, actual] : fields) {
        // A field the case leaves out is not compared. Mismatches in the others are collected, so
        // one failure shows them all.
        if (!c.contains(name)) continue;
        const auto expected = c.at(name).get<std::string>();
        if (actual != expected) diff << name << ": got \"" << actual << "\", expected \"" << expected << "\"; ";
    }
    return diff.str();
}

TEST(UrlConformance, SharedCases) {
    std::ifstream file(DOVREL_TEST_DATA "/urltestdata.json", std::ios::binary);
    ASSERT_TRUE(file) << "cannot open urltestdata.json";
    std::stringstream text;
    text << file.rdbuf();
    auto cases = common::json::parse_strict(text.str());
    ASSERT_TRUE(cases) << cases.error();

    int total = 0, passed = 0;
    for (const auto& c : *cases) {
        if (!c.is_object()) continue;  // comment strings
        ++total;
        const std::string input = c.at("input").get<std::string>();
        const std::string problem = check_case(c);
        // The list is keyed by the input alone, so an entry covers that input whatever base it is
        // paired with.
        const bool listed = known_gaps.count(input) > 0;
        if (problem.empty()) {
            ++passed;
            // The check works both ways: a listed case that passes fails the test just as an
            // unlisted case that breaks does.
            EXPECT_FALSE(listed) << "listed as a known gap but passes: " << input;
        } else {
            EXPECT_TRUE(listed) << "input: " << input << "\nbase: " << c.at("base").dump() << "\n" << problem;
            if (listed) std::cout << "known gap: " << input << ": " << known_gaps.at(input) << "\n";
        }
    }
    std::cout << "url conformance: " << passed << " of " << total << " cases\n";
    // A data file cut down to a few cases would get through the loop without complaint; this floor
    // makes it fail. Only objects count towards it, not the comment strings.
    EXPECT_GT(total, 800);
}

}  // namespace
