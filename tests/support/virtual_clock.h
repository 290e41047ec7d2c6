// Time that moves only when a test says so, for loops that wait seconds or minutes. A thread that sleeps
// on it blocks until the test advances time past its deadline (or, in a wait on a stop signal, until the
// signal is set); the test can wait until a thread is asleep, i.e. until everything that happens before
// time moves on has happened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "workstation/clock.h"

namespace support {

class VirtualClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A clock for the code under test, bound to this one (which must outlive it).
    workstation::Clock clock();

    TimePoint now() const;
    // Moves time on and waits (bounded) until every sleeper whose deadline has come has woken up.
    void advance(std::chrono::nanoseconds d);
    // Waits (real time, bounded) until `count` threads are asleep; false after `timeout`.
    bool wait_asleep(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // From now on every sleep returns at once (to let threads under test find their stop flag).
    void release();
    // How many sleeps began so far: each is one wake-up of a thread when it ends.
    std::size_t sleeps() const;

private:
    void sleep(std::chrono::nanoseconds d);
    void sleep_until(TimePoint deadline, const workstation::Stop& stop);
    void sleep_locked(std::unique_lock<std::mutex>& lock, TimePoint deadline, const workstation::Stop* stop);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_{std::chrono::hours(1)};
    std::multiset<TimePoint> deadlines_;  // of the threads asleep
    std::size_t sleeps_ = 0;
    bool released_ = false;
};

}  // namespace support
