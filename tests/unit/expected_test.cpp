#include <gtest/gtest.h>

#include "common/assets.h"
#include "common/expected.h"

namespace {

common::Expected<int> half(int n) {
    if (n % 2) return common::unexpected("odd");
    return n / 2;
}

TEST(Expected, CarriesValueOrError) {
    auto good = half(8);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "odd");
    EXPECT_EQ(bad.value_or(-1), -1);
    common::Status ok;
    EXPECT_TRUE(ok);
    common::Status failed = common::unexpected("no");
    EXPECT_EQ(failed.error(), "no");
}

TEST(Assets, StartPageIsBuiltIn) {
    auto page = common::assets::find("index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<html"), std::string_view::npos);
    EXPECT_FALSE(common::assets::find("missing.html"));
}

}  // namespace
