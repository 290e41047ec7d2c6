// What the app relies on beyond the shared conformance cases.
#include <gtest/gtest.h>

#include "common/url.h"

namespace {

using common::url::parse;
using common::url::percent_encode_path_segment;

TEST(UrlPathSegment, KeepsAnOutsideValueInOneSegment) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"job-42_a.b~c", "job-42_a.b~c"},
        {"../admin", "..%2Fadmin"},
        {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
        {"a\\b c", "a%5Cb%20c"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"x:y@z;&+=,$", "x%3Ay%40z%3B%26%2B%3D%2C%24"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode_path_segment(c.in), c.out) << c.in;

    // Placed in a path, it comes back as exactly one segment that is not a dot segment.
    auto url = parse("https://api.example/jobs/" + percent_encode_path_segment("../../x?y") + "/done");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathname(), "/jobs/..%2F..%2Fx%3Fy/done");
    EXPECT_EQ(url->search(), "");
}

TEST(UrlOrigin, LoopbackHttpWithPort) {
    auto url = parse("http://127.0.0.1:5173/app/?x#y");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->origin(), "http://127.0.0.1:5173");
    EXPECT_EQ(url->port_number(), 5173);
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_TRUE(url->is_special());

    auto v6 = parse("http://[0:0::1]:8000");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->origin(), "http://[::1]:8000");
    EXPECT_EQ(v6->hostname(), "[::1]");

    // The default port is dropped, and with it the port number.
    auto dflt = parse("https://LocalHost:443");
    ASSERT_TRUE(dflt);
    EXPECT_EQ(dflt->origin(), "https://localhost");
    EXPECT_EQ(dflt->port_number(), std::nullopt);
    EXPECT_EQ(dflt->href(), "https://localhost/");
}

TEST(UrlInput, IllFormedUtf8BecomesOneReplacementPerBrokenSequence) {
    struct Case {
        const char* in;
        const char* path;
    };
    const Case cases[] = {
        {"https://h/\xE2\x82x", "/%EF%BF%BDx"},                     // a three-byte sequence cut short
        {"https://h/\xE2\x82", "/%EF%BF%BD"},                       // cut short by the end
        {"https://h/\xF0\x9F\x98x", "/%EF%BF%BDx"},                 // a four-byte one cut short
        {"https://h/\xFF\xFE", "/%EF%BF%BD%EF%BF%BD"},              // bytes that begin nothing
        {"https://h/\xC3\xA9\xED\xA0\x80", "/%C3%A9%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
    };
    for (const auto& c : cases) {
        auto url = parse(c.in);
        ASSERT_TRUE(url) << c.in;
        EXPECT_EQ(url->pathname(), c.path) << c.in;
    }
}

TEST(UrlErrors, AreShortPhrases) {
    EXPECT_EQ(parse("").error(), "relative URL without a base");
    EXPECT_EQ(parse("app.example").error(), "relative URL without a base");
    EXPECT_EQ(parse("http://h:99999").error(), "invalid port number");
    EXPECT_EQ(parse("http://[::1").error(), "invalid IPv6 address");
    EXPECT_EQ(parse("http://1.2.3.256").error(), "invalid IPv4 address");
    EXPECT_EQ(parse("http://").error(), "empty host");
    auto opaque = parse("mailto:a@b");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(parse("x", &*opaque).error(), "relative URL with a cannot-be-a-base base");
}

}  // namespace
