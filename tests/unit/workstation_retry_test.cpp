/*
 * Checks the retry schedule and the loop that follows it, without real waiting. The first test
 * compares the delays a policy yields with written-out lists. The others feed the loop a fixed
 * list of outcomes through Scripted, which counts attempts and records each requested sleep. One
 * sleep lies between two attempts, so a schedule of n delays allows n + 1 attempts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/expected.h"
#include "workstation/api.h"
#include "workstation/retry.h"

namespace {

using namespace std::chrono_literals;
using workstation::api::ApiError;
using workstation::retry::Duration;
using workstation::retry::Policy;

// The standard policy's delays double from 1s until they are held at 30s: 13 delays, 271s in all.
TEST(RetrySchedule, FollowsThePolicy) {
    struct Case {
        Policy policy;
        std::vector<Duration> delays;
    };
    const Case cases[] = {
        {workstation::retry::POLICY, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}},
        {{1s, 4s, 3s}, {1s, 2s}},  // a sum that reaches the budget exactly keeps that delay
        {{2s, 30s, 1s}, {}},       // a budget below the first delay: one attempt only
        {{0s, 30s, 300s}, {}},     // a zero first delay would never end
        {{1s, 0s, 300s}, {1s}},    // nor would a zero largest delay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.delays(), c.delays) << c.policy.first.count() << " " << c.policy.total.count();
    }
}

using Attempt = common::Expected<int, ApiError>;

ApiError status(std::uint16_t s) { return ApiError::from_reply(s, ""); }

// Runs the loop on a script of outcomes; records the sleeps instead of waiting.
struct Scripted {
    std::vector<Attempt> outcomes;
    std::size_t attempts = 0;
    std::vector<Duration> sleeps;

    Attempt run(const Policy& policy = workstation::retry::POLICY) {
        // The last outcome repeats once the script is used up, so one error stands for a lasting
        // failure. The list must not be empty, or size() - 1 would wrap round.
        return workstation::retry::run(
            policy,
            [&] { return outcomes[std::min(attempts++, outcomes.size() - 1)]; },
            [](const ApiError& e) { return e.retryable(); }, [&](Duration d) { sleeps.push_back(d); });
    }
};

TEST(RetryRun, StopsAtSuccessOrAFinalError) {
    // 499 and 600 lie just outside the 5xx range, so they catch a bound that is off by one.
    for (std::uint16_t s : {400, 401, 404, 499, 600}) {
        Scripted script{{common::unexpected(status(s))}};
        auto result = script.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, s);
        EXPECT_EQ(script.attempts, 1u);
        EXPECT_TRUE(script.sleeps.empty());
    }
    Scripted ok{{7}};
    EXPECT_EQ(*ok.run(), 7);
    EXPECT_EQ(ok.attempts, 1u);
    EXPECT_TRUE(ok.sleeps.empty());
}

TEST(RetryRun, RetriesPassingErrorsUntilSuccess) {
    Scripted script{{common::unexpected(ApiError::network("connection refused")), common::unexpected(status(503)), 42}};
    auto result = script.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_EQ(script.sleeps, (std::vector<Duration>{1s, 2s}));
}

TEST(RetryRun, GivesUpWithTheLastErrorWhenTheScheduleIsUsedUp) {
    for (std::uint16_t s : {408, 429, 500, 503, 599}) {
        Scripted script{{common::unexpected(status(s))}};
        auto result = script.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, s);
        // The first attempt plus one after each of the 13 delays.
        EXPECT_EQ(script.attempts, 14u);
        EXPECT_EQ(script.sleeps, workstation::retry::POLICY.delays());
    }
    Scripted once{{common::unexpected(status(503))}};
    once.run({2s, 30s, 1s});
    EXPECT_EQ(once.attempts, 1u);
}

}  // namespace
