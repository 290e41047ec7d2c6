// Repeats a request while its error says the service may answer later: exponential delays, capped, within
// a total budget. The loop neither logs nor remembers anything between runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace workstation::retry {

using Duration = std::chrono::nanoseconds;

struct Policy {
    Duration first;  // the first delay; must be above zero
    Duration max;    // the largest single delay
    Duration total;  // the delays of one run never add up to more than this

    // The delays to wait between attempts, in order. A policy whose first delay is not above zero gives
    // none (it would never end otherwise).
    std::vector<Duration> delays() const;
};

// The policy of the card-read reports and the signed-in member report: 1, 2, 4, 8, 16 s, then 30 s,
// 13 delays and 271 s in all.
inline constexpr Policy POLICY{std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(300)};

// Calls `attempt` until it succeeds, its error fails `retryable`, or the schedule is used up; between
// attempts it calls `sleep` with the next delay. Returns the success or the error of the last attempt.
// `attempt` returns a common::Expected-like value (bool conversion, error()).
template <class Attempt, class Retryable, class Sleep>
auto run(const Policy& policy, Attempt&& attempt, Retryable&& retryable, Sleep&& sleep) {
    const std::vector<Duration> schedule = policy.delays();
    std::size_t next = 0;
    while (true) {
        auto result = attempt();
        if (result) return result;
        if (!retryable(result.error()) || next == schedule.size()) return result;
        sleep(schedule[next++]);
    }
}

}  // namespace workstation::retry
