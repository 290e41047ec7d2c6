// Time as the workstation's threads see it (the pairing check, the print worker): tests replace it so that
// nothing waits an hour. Their waits end early when their stop signal is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace workstation {

// The stop signal of the workstation's loops: a flag read without a lock, and a wake-up for every wait
// on it, so that a loop sleeps until its next due time and still ends at once when told to.
class Stop {
public:
    // Sets the flag and ends every wait on it.
    void set();
    bool is_set() const { return flag_.load(); }
    // The flag alone, for a loop whose waits are not its own (the card watcher's are PC/SC's).
    const std::atomic<bool>& flag() const { return flag_; }

    // Waits until `deadline` on the steady clock or until the flag is set; false when it is set.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

    // While it lives, `wake` is called once the flag is set (at once when it is already set): a wait on
    // another clock ends through it. `wake` runs under the signal's lock and must take no lock that is
    // held while waking the signal.
    class Waker {
    public:
        Waker(const Stop& stop, std::function<void()> wake);
        ~Waker();
        Waker(const Waker&) = delete;
        Waker& operator=(const Waker&) = delete;

    private:
        const Stop& stop_;
        const std::function<void()> wake_;
    };

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable set_;
    mutable std::vector<const std::function<void()>*> wakers_;
};

struct Clock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Sleeps until `deadline` or until `stop` is set. Unset: one `sleep` until the deadline.
    std::function<void(TimePoint deadline, const Stop& stop)> sleep_until;
    static Clock system();
};

// Waits until `deadline` on `clock`, or less once `stop` is set: one sleep, however far the deadline.
// Returns false when it ended because of the stop.
bool wait_until(const Clock& clock, const Stop& stop, Clock::TimePoint deadline);
// The same for a wait of `d` from now.
bool wait(const Clock& clock, const Stop& stop, std::chrono::nanoseconds d);

}  // namespace workstation
