/*
 * Holds the base64 encoder to the standard vectors and to a round trip over every byte value, and
 * the decoder to refusing other spellings of the same data, with the error text that names the
 * reason.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

namespace {

using common::base64::decode;
using common::base64::encode;

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // RFC 4648, section 10.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encode(plain), text);
        auto back = decode(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The last six bytes, FA to FF, split into 62 47 47 60 and 63 31 59 63, which gives "+vv8" and
    // "/f7/".
    EXPECT_EQ(encode(all.substr(250)), "+vv8/f7/");  // both non-alphanumeric characters
    EXPECT_EQ(*decode(encode(all)), all);
}

TEST(Base64, DecoderAcceptsOnlyWhatTheEncoderWrites) {
    // The length error comes before the character error: "Zm9v\n" has 5 characters and is refused
    // for that, not for the line break. In "Zh==" the h is 33, binary 100001, whose last four bits
    // belong to no byte and must be zero, as in g, 100000.
    const std::pair<std::string, std::string> refused[] = {
        {"Zg", "bad base64 length"},            // padding left off
        {"Zg=", "bad base64 length"},
        {"Zm9v\n", "bad base64 length"},
        {"Zm9vYg==\n", "bad base64 length"},
        {"Zm 9", "bad base64 character"},
        {"Zm-v", "bad base64 character"},        // URL-safe alphabet
        {"Zm_v", "bad base64 character"},
        {"Zm9\xC3", "bad base64 character"},
        {std::string("Zm\0v", 4), "bad base64 character"},
        {"Zg==Zg==", "bad base64 padding"},      // padding inside
        {"Z===", "bad base64 padding"},
        {"====", "bad base64 padding"},
        {"Zm=v", "bad base64 padding"},
        {"Zh==", "bad base64 trailing bits"},    // would decode to "f" as well
        {"Zm9=", "bad base64 trailing bits"},    // would decode to "fo" as well
    };
    for (const auto& [text, error] : refused) {
        auto r = decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

}  // namespace
