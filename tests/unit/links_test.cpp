#include "app/links.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"

namespace {

struct Links : ::testing::Test {
    testing::FakeApp app;
    void SetUp() override {
        app.build_window({.label = "main", .url = "x", .visible = false});
        app.build_window({.label = "w1", .url = "y"});
        app.calls.clear();
    }
    std::vector<std::string> scripts_to(const std::string& label) {
        std::vector<std::string> out;
        for (auto& [l, s] : app.evals)
            if (l == label) out.push_back(s);
        return out;
    }
};

std::string detail(const std::string& link) {
    auto url = common::url::parse(link);
    EXPECT_TRUE(url) << link;
    return app::links::social_detail(url->search());
}

}  // namespace

TEST(SocialDetail, ReadsTheQueryAsAFormInFixedKeyOrder) {
    struct Case {
        const char* link;
        const char* json;
    } cases[] = {
        {"be.dovrel.desktop://auth/social", "{}"},
        {"be.dovrel.desktop://auth/social?code=a+b%21", R"({"code":"a b!"})"},
        {"be.dovrel.desktop://auth/social?code=1&code=2", R"({"code":"1"})"},
        {"be.dovrel.desktop://auth/social?code", R"({"code":""})"},
        {"be.dovrel.desktop://auth/social?%63ode=x", R"({"code":"x"})"},
        {"be.dovrel.desktop://auth/social?Code=x&SocialError=y&other=1", "{}"},
        {"be.dovrel.desktop://auth/social?socialError=e&provider=google&code=123",
         R"({"code":"123","provider":"google","socialError":"e"})"},
        {"be.dovrel.desktop://auth/social?code=%22%5C&&provider=", R"({"code":"\"\\","provider":""})"},
        {"be.dovrel.desktop://auth/social?code=%FF%FE", "{\"code\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        {"be.dovrel.desktop://auth/social?code=%2", R"({"code":"%2"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail(c.link), c.json) << c.link;
}

TEST_F(Links, SignInReturnShowsMainThenReachesEveryPage) {
    app::links::on_open_urls(app, R"(["BE.DOVREL.DESKTOP://user:pw@auth:9/social?code=a+b%21#frag"])");
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    const std::string script =
        R"(window.dispatchEvent(new CustomEvent('dovrel-desktop:social', { detail: {"code":"a b!"} })))";
    EXPECT_EQ(scripts_to("main"), std::vector<std::string>{script});
    EXPECT_EQ(scripts_to("w1"), std::vector<std::string>{script});
}

TEST_F(Links, OtherLinksAreIgnored) {
    for (const char* link : {"be.dovrel.desktop://auth/social/", "be.dovrel.desktop://AUTH/social",
                             "be.dovrel.desktop://auth/Social", "be.dovrel.desktop://auth/%73ocial",
                             "other://auth/social", "be.dovrel.desktop:/social", "https://auth/social"}) {
        auto url = common::url::parse(link);
        ASSERT_TRUE(url) << link;
        app::links::open(app, *url);
        EXPECT_TRUE(app.calls.empty()) << link;
        EXPECT_TRUE(app.evals.empty()) << link;
    }
}

TEST_F(Links, AnOpeningWithOneBadElementIsDroppedWhole) {
    for (const char* payload : {R"(["be.dovrel.desktop://auth/social", "not a url"])",
                                R"(["be.dovrel.desktop://auth/social", 3])", R"({"a":1})", "not json",
                                "[\"be.dovrel.desktop://auth/social?code=\xff\"", ""}) {
        app::links::on_open_urls(app, payload);
        EXPECT_TRUE(app.calls.empty()) << payload;
        EXPECT_TRUE(app.evals.empty()) << payload;
    }
    app::links::on_open_urls(app, R"(["be.dovrel.desktop://auth/social?code=1", "x://y/z",
                                "be.dovrel.desktop://auth/social?code=2"])");
    ASSERT_EQ(scripts_to("w1").size(), 2u);
    EXPECT_NE(scripts_to("w1")[0].find(R"({"code":"1"})"), std::string::npos);
    EXPECT_NE(scripts_to("w1")[1].find(R"({"code":"2"})"), std::string::npos);
}
