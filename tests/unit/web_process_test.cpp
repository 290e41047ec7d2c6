// A window whose web process ended: the log says why, and its page is reloaded, each window at most once
// per gap, so a page that ends its process as soon as it loads is not reloaded over and over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/url.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "windows/windows.h"

namespace {

using namespace std::chrono_literals;

TEST(WebProcessEnded, ReloadsEachWindowAtMostOncePerGap) {
    support::LogCapture log;
    testing::FakeApp app;
    for (const char* label : {"main", "w1", "w2"}) app.windows[label] = {};
    const auto start = std::chrono::steady_clock::time_point(1h);
    struct Step {
        const char* label;
        std::chrono::milliseconds at;
        bool reloaded;
    };
    const Step steps[] = {
        {"main", 0ms, true},
        {"main", 9999ms, false},  // ended again at once: not reloaded
        {"w1", 5000ms, true},     // another window has a gap of its own
        {"main", 10000ms, true},  // counted from the last reload
        {"main", 19999ms, false},
        {"w1", 15000ms, true},
    };
    auto reloads = [&](const std::string& label) {
        return std::count(app.calls.begin(), app.calls.end(), "reload " + label);
    };
    for (const auto& step : steps) {
        const auto before = reloads(step.label);
        windows::on_web_process_ended(app, step.label, "crashed", start + step.at);
        EXPECT_EQ(reloads(step.label), before + (step.reloaded ? 1 : 0)) << step.label << " at " << step.at.count();
    }
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page"), 2u);
    EXPECT_EQ(log.count("web process of window main ended (crashed); not reloaded, it was reloaded less than 10 s ago"), 2u);
    EXPECT_EQ(log.count("web process of window w1 ended (crashed); reloading its page"), 2u);

    // Every window the app builds gets the hook.
    auto site = common::url::parse("https://app.example.test/");
    ASSERT_TRUE(site);
    auto hooks = windows::hooks(app, *site);
    ASSERT_TRUE(hooks.web_process_ended);
    hooks.web_process_ended("w2", "exceeded its memory limit");
    EXPECT_EQ(reloads("w2"), 1);
    EXPECT_EQ(log.count("web process of window w2 ended (exceeded its memory limit); reloading its page"), 1u);
}

}  // namespace
