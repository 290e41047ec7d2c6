// Window capture against a fake snapshot (its answer, its time-out, a late or a dropped snapshot) and
// the launcher badge.
#include "windows/badge.h"
#include "windows/capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_shell.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

struct Capture : ::testing::Test {
    // Starts a capture of "main"; its answers are collected in `answers`.
    void start(std::chrono::milliseconds timeout = 10s) {
        windows::capture::capture(app, "main", [this](common::Expected<std::string> url) {
            answers.push_back(url ? *url : "error: " + url.error());
        }, timeout);
    }
    // Runs what reached the main thread until `answers` holds `n`, for at most twenty seconds.
    void drain_until(size_t n) {
        for (int i = 0; i < 2000 && answers.size() < n; ++i) {
            app.drain();
            std::this_thread::sleep_for(10ms);
        }
    }
    testing::FakeApp app;
    std::vector<std::string> answers;
};

TEST_F(Capture, AnswersOnceWithTheSnapshotOrItsError) {
    support::LogCapture log;
    start();
    start();
    start();
    ASSERT_EQ(app.snapshots.size(), 3u);
    EXPECT_EQ(app.snapshots[0].first, "main");
    app.snapshots[0].second(std::string("\xff\xd8\xff", 3));
    app.snapshots[1].second(common::unexpected("the web view went away"));
    app.snapshots[2].second = nullptr;  // dropped without an answer
    EXPECT_EQ(answers, (std::vector<std::string>{"data:image/jpeg;base64,/9j/", "error: the web view went away",
                                                 "error: capture failed"}));
    EXPECT_EQ(log.count("captured 3 bytes (image/jpeg)"), 1u);
}

TEST_F(Capture, TimesOutAndDropsALateSnapshot) {
    start(50ms);
    ASSERT_EQ(app.snapshots.size(), 1u);
    drain_until(1);
    EXPECT_EQ(answers, std::vector<std::string>{"error: capture timed out"});
    app.snapshots[0].second(std::string("late"));
    app.snapshots.clear();
    EXPECT_EQ(answers.size(), 1u);
}

TEST(Badge, SetOnlyWhileMainExists) {
    testing::FakeApp app;
    windows::badge::set(app, 5);
    app.windows["main"] = {};
    windows::badge::set(app, 5);
    app.main_thread = false;  // from another thread: carried to the main thread
    windows::badge::set(app, 0);
    EXPECT_EQ(app.badges, std::vector<std::uint32_t>{5});
    app.drain();
    EXPECT_EQ(app.badges, (std::vector<std::uint32_t>{5, 0}));
}

}  // namespace
