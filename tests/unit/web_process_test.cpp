// A window whose web process ended: the log says why, and its page is reloaded, each window at most once
// per gap, so a page that ends its process as soon as it loads is not reloaded over and over; one that
// ended within the gap is reloaded when the gap has passed, so no window is left blank, unless its page
// was loaded again meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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
        {"main", 2500ms, false},  // ended again soon: reloaded once the gap has passed
        {"main", 9999ms, false},  // that reload still waits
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
    // The seconds left, rounded up.
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page\n"), 2u);
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page in 8 s\n"), 1u);
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page in 1 s\n"), 2u);
    EXPECT_EQ(log.count("web process of window w1 ended (crashed); reloading its page\n"), 2u);

    // Every window the app builds gets the hook.
    auto site = common::url::parse("https://app.example.test/");
    ASSERT_TRUE(site);
    auto hooks = windows::hooks(app, *site);
    ASSERT_TRUE(hooks.web_process_ended);
    hooks.web_process_ended("w2", "exceeded its memory limit");
    EXPECT_EQ(reloads("w2"), 1);
    EXPECT_EQ(log.count("web process of window w2 ended (exceeded its memory limit); reloading its page\n"), 1u);
    EXPECT_TRUE(hooks.load_committed);
}

// Times are the test's own; each reload that waits is due a few milliseconds of real time later.
TEST(WebProcessEnded, AnEndWithinTheGapIsReloadedOnceTheGapHasPassed) {
    support::LogCapture log;
    testing::FakeApp app;
    for (const char* label : {"main", "w1"}) app.windows[label] = {};
    const auto start = std::chrono::steady_clock::time_point(1h);
    auto reloads = [&](const std::string& label) {
        return std::count(app.calls.begin(), app.calls.end(), "reload " + label);
    };
    // Runs the main thread's jobs until `done` holds (bounded).
    auto run_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            app.drain();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };
    auto ended = [&](const std::string& label, std::chrono::milliseconds at) {
        windows::on_web_process_ended(app, label, "crashed", start + at);
    };

    ended("main", 0ms);
    ASSERT_EQ(reloads("main"), 1);
    // Twice within the gap: logged each time, no reload at once, one when the gap has passed.
    ended("main", 9980ms);
    ended("main", 9990ms);
    EXPECT_EQ(reloads("main"), 1);
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page in 1 s\n"), 2u);
    ASSERT_TRUE(run_until([&] { return reloads("main") == 2; }));
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page\n"), 2u);

    // The gap counts from that reload: the next end within it waits again, and so on.
    ended("main", 19980ms);
    EXPECT_EQ(reloads("main"), 2);
    ASSERT_TRUE(run_until([&] { return reloads("main") == 3; }));
    ended("main", 30000ms);  // the gap has passed: at once
    EXPECT_EQ(reloads("main"), 4);

    // The executor's timers fire in the order of their times: once a later one has run its job, a reload's
    // that waited has run too.
    auto run_waiting = [&] {
        auto later = std::make_shared<bool>(false);  // outlives a wait that gave up
        app.executor().after(100ms, [&app, later] { app.post([later] { *later = true; }); });
        return run_until([later] { return *later; });
    };

    // The page loaded again while its reload waits (Ctrl+R, a navigation): the waiting reload is dropped,
    // which would throw away what the user does meanwhile, and the next gap counts from that load.
    ended("main", 39990ms);
    windows::on_load_committed(app, "main", start + 39995ms);
    ASSERT_TRUE(run_waiting());
    EXPECT_EQ(reloads("main"), 4);
    ended("main", 49990ms);  // long after the last reload, but within the gap after that load: it waits
    EXPECT_EQ(reloads("main"), 4);
    ASSERT_TRUE(run_until([&] { return reloads("main") == 5; }));
    EXPECT_EQ(log.count("web process of window main ended (crashed); reloading its page in 1 s\n"), 5u);

    // A window closed while its reload waits is not reloaded.
    ended("w1", 0ms);
    ended("w1", 9990ms);
    app.close_window("w1");
    ASSERT_TRUE(run_waiting());
    EXPECT_EQ(reloads("w1"), 1);
    EXPECT_EQ(log.count("web process of window w1 ended (crashed); reloading its page\n"), 1u);
    EXPECT_EQ(reloads("main"), 5);  // the waits were over: nothing more came
}

}  // namespace
