#include "shell/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>

#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "shell/app.h"
#include "shell/wire.h"

using namespace std::chrono_literals;

TEST(Executor, ExceptionBecomesTheJobsErrorText) {
    shell::Executor ex(1);
    std::promise<common::Status> result;
    ASSERT_TRUE(ex.spawn([] { throw std::runtime_error("disk on fire"); },
                         [&](common::Status s) { result.set_value(s); }));
    auto status = result.get_future().get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "disk on fire");

    std::promise<common::Status> ok;
    ASSERT_TRUE(ex.spawn_blocking([] {}, [&](common::Status s) { ok.set_value(s); }));
    EXPECT_TRUE(ok.get_future().get());
}

TEST(Executor, BlockingPoolGrowsSoAQuickJobIsNotHeldUpByALongOne) {
    shell::Executor ex(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(ex.spawn_blocking([released] { released.wait(); }));
    std::promise<void> quick;
    ASSERT_TRUE(ex.spawn_blocking([&] { quick.set_value(); }));
    EXPECT_EQ(quick.get_future().wait_for(20s), std::future_status::ready);
    release.set_value();
}

TEST(Executor, TimersFireByDeadlineAndCancelledOnesNever) {
    shell::Executor ex(1);
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> fired;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard l(m);
            fired.push_back(n);
            changed.notify_all();
        };
    };
    // Set first, due in an hour: no stall of the test can make it due before the one set after it.
    const auto later = ex.after(1h, record(99));
    const auto dropped = ex.after(1h, record(98));
    const auto first = ex.after(0ms, record(1));
    {
        std::unique_lock l(m);
        ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return !fired.empty(); }));
        EXPECT_EQ(fired, std::vector<int>{1});  // the earlier deadline went first, whatever the order set
    }
    EXPECT_TRUE(ex.cancel(dropped));
    EXPECT_FALSE(ex.cancel(dropped));
    EXPECT_FALSE(ex.cancel(first));  // fired already
    // Timers set with the same delay run in the order they were set.
    ex.after(0ms, record(2));
    ex.after(0ms, record(3));
    {
        std::unique_lock l(m);
        ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return fired.size() >= 3; }));
        EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_TRUE(ex.cancel(later));
}

// Beyond the ceiling, blocking jobs wait in order; each is run and reported exactly once.
TEST(Executor, BlockingPoolStopsAtItsCeilingAndQueuesTheRestInOrder) {
    constexpr int CEILING = 3, JOBS = 40;
    std::mutex m;
    std::condition_variable changed;
    int running = 0, most = 0;
    std::vector<int> started;
    std::vector<bool> released(JOBS, false);
    std::vector<int> reported(JOBS, 0);
    {
        shell::Executor ex(1, CEILING);
        for (int i = 0; i < JOBS; ++i) {
            ASSERT_TRUE(ex.spawn_blocking(
                [&, i] {
                    std::unique_lock l(m);
                    started.push_back(i);
                    most = std::max(most, ++running);
                    changed.notify_all();
                    changed.wait(l, [&] { return released[i]; });
                    --running;
                },
                [&, i](common::Status s) {
                    std::lock_guard l(m);
                    reported[i] += s ? 1 : 100;
                }));
        }
        // A failed assertion below still lets every job end, so the executor's end does not wait forever.
        std::shared_ptr<void> release_all(nullptr, [&](void*) {
            std::lock_guard g(m);
            released.assign(JOBS, true);
            changed.notify_all();
        });
        std::unique_lock l(m);
        ASSERT_TRUE(changed.wait_for(l, 5s, [&] { return running == CEILING; }));
        // Release the jobs one by one: each freed thread takes the oldest waiting job.
        for (int k = 0; k < JOBS; ++k) {
            released[k] = true;
            changed.notify_all();
            if (k + CEILING >= JOBS) continue;
            ASSERT_TRUE(changed.wait_for(l, 5s, [&] { return started.size() == std::size_t(k + CEILING + 1); }));
            EXPECT_EQ(started.back(), k + CEILING);
        }
    }  // the executor's end joins its threads: every report is in
    EXPECT_EQ(most, CEILING);
    EXPECT_EQ(reported, std::vector<int>(JOBS, 1));
}

TEST(Reply, FirstAnswerWinsAndAnUnansweredCallIsRejected) {
    std::vector<std::pair<bool, std::string>> got;
    {
        shell::Reply r([&](bool ok, std::string p) { got.emplace_back(ok, p); });
        shell::Reply copy = r;
        copy.ok("1");
        r.error("late");
        EXPECT_TRUE(r.answered());
    }
    { shell::Reply dropped([&](bool ok, std::string p) { got.emplace_back(ok, p); }); }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(true, std::string("1")));
    EXPECT_FALSE(got[1].first);
}

TEST(AppPage, RecognisedByItsSchemeAlone) {
    EXPECT_TRUE(shell::is_app_page("dovrel-app://app/index.html"));
    EXPECT_TRUE(shell::is_app_page("DOVREL-APP://x/"));
    EXPECT_FALSE(shell::is_app_page("http://localhost/index.html"));
    EXPECT_FALSE(shell::is_app_page("dovrel-apps://app/"));
    EXPECT_FALSE(shell::is_app_page("dovrel-app"));
    EXPECT_FALSE(shell::is_app_page("data:text/html,dovrel-app:"));
}

// A refused call is answered with the gate's text, and leaves the log as it was: the page's rejected promise
// is its only trace, however often a page calls.
TEST(Wire, ARefusedCallIsAnsweredAndNotLogged) {
    support::LogCapture log;
    shell::PermissionGate refuse = [](const shell::Call& call) -> common::Status {
        return common::unexpected("Command " + call.command + " not allowed by ACL");
    };
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        for (const char* window : {"main", "w2"}) {
            for (const char* command : {"set_badge", shell::PRINT_COMMAND})
                shell::deliver(window, "http://other/", command, "null", refuse, {},
                               shell::Reply([&](bool ok, std::string text) {
                                   if (!ok) answers.push_back(std::move(text));
                               }));
        }
    }
    ASSERT_EQ(answers.size(), 12u);
    EXPECT_EQ(answers[0], "Command set_badge not allowed by ACL");
    EXPECT_EQ(answers[1], "Command plugin:webview|print not allowed by ACL");
    EXPECT_EQ(log.text(), "");
}

TEST(Wire, EveryCallIsAnsweredOnceAndNothingPassesWithoutTheGate) {
    struct Case {
        const char* command;
        const char* args;
        bool with_gate;
        bool ok;
        const char* payload;
    } cases[] = {
        {"echo", R"({"a":1})", true, true, R"({"a":1})"},
        {"echo", "null", true, true, "null"},
        {"echo", "[[[not json", true, true, "[[[not json"},  // the wire does not read the arguments
        {"echo", R"({"a":1})", false, false, "Command echo not allowed by ACL"},
        {"secret", "null", true, false, "Command secret not allowed by ACL"},
        {"unknown", "null", true, false, "Command unknown not found"},
        {"throws", "null", true, false, "boom"},
        {"silent", "null", true, false, "the command ended without an answer"},
        {"", "null", true, false, "malformed call"},
    };
    shell::PermissionGate gate = [](const shell::Call& call) -> common::Status {
        if (call.command == "secret" || call.frame_url != "http://site/")
            return common::unexpected("Command " + call.command + " not allowed by ACL");
        return {};
    };
    shell::CommandHandler handler = [](const shell::Call& call, const shell::Reply& reply) {
        EXPECT_EQ(call.window, "main");
        if (call.command == "echo") reply.ok(call.args_json);
        if (call.command == "throws") throw std::runtime_error("boom");
        return call.command != "unknown";
    };
    for (const auto& c : cases) {
        std::vector<std::pair<bool, std::string>> got;
        shell::deliver("main", "http://site/", c.command, c.args, c.with_gate ? gate : shell::PermissionGate{},
                       handler, shell::Reply([&](bool ok, std::string p) { got.emplace_back(ok, p); }));
        ASSERT_EQ(got.size(), 1u) << c.command;
        EXPECT_EQ(got[0].first, c.ok) << c.command;
        EXPECT_EQ(got[0].second, c.payload) << c.command;
    }
}
