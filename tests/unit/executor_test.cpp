#include "shell/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "support/fake_shell.h"
#include "shell/app.h"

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
