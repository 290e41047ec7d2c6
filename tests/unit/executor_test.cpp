#include "shell/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "support/fake_shell.h"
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
    EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
    release.set_value();
}

TEST(Executor, TimersFireInOrderAndCancelledOnesNever) {
    shell::Executor ex(1);
    std::mutex m;
    std::vector<int> fired;
    std::promise<void> last;
    ex.after(60ms, [&] {
        std::lock_guard l(m);
        fired.push_back(2);
        last.set_value();
    });
    auto dropped = ex.after(10ms, [&] {
        std::lock_guard l(m);
        fired.push_back(99);
    });
    ex.after(20ms, [&] {
        std::lock_guard l(m);
        fired.push_back(1);
    });
    EXPECT_TRUE(ex.cancel(dropped));
    ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard l(m);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_FALSE(ex.cancel(dropped));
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

TEST(Wire, EveryCallIsAnsweredOnceAndNothingPassesWithoutTheGate) {
    struct Case {
        const char* text;
        bool with_gate;
        bool ok;
        const char* payload;
    } cases[] = {
        {R"({"cmd":"echo","args":{"a":1}})", true, true, R"({"a":1})"},
        {R"({"cmd":"echo"})", true, true, "null"},
        {R"({"cmd":"echo","args":{"a":1}})", false, false, "Command echo not allowed by ACL"},
        {R"({"cmd":"secret","args":null})", true, false, "Command secret not allowed by ACL"},
        {R"({"cmd":"unknown"})", true, false, "Command unknown not found"},
        {R"({"cmd":"throws"})", true, false, "boom"},
        {R"({"cmd":"silent"})", true, false, "the command ended without an answer"},
        {R"({"cmd":1})", true, false, "malformed call"},
        {"not json", true, false, "malformed call"},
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
        shell::deliver("main", "http://site/", c.text, c.with_gate ? gate : shell::PermissionGate{}, handler,
                       shell::Reply([&](bool ok, std::string p) { got.emplace_back(ok, p); }));
        ASSERT_EQ(got.size(), 1u) << c.text;
        EXPECT_EQ(got[0].first, c.ok) << c.text;
        EXPECT_EQ(got[0].second, c.payload) << c.text;
    }
}
