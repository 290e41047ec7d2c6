/*
 * Offers a stop flag that threads can wait on and deadline waits that the flag cuts short. One
 * mutex guards setting the flag, the condition variable and the waker list.
 */
#include "workstation/clock.h"

#include <algorithm>
#include <thread>

namespace workstation {

// Wakers run with the mutex held, so a wake function must not wait on this Stop or add or remove a
// Waker.
void Stop::set() {
    std::lock_guard lock(mutex_);
    flag_.store(true);
    set_.notify_all();
    for (const auto* wake : wakers_) (*wake)();
}

bool Stop::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return !set_.wait_until(lock, deadline, [this] { return flag_.load(); });
}

Stop::Waker::Waker(const Stop& stop, std::function<void()> wake) : stop_(stop), wake_(std::move(wake)) {
    std::lock_guard lock(stop_.mutex_);
    stop_.wakers_.push_back(&wake_);
    // A stop set before registration would otherwise go unnoticed.
    if (stop_.flag_.load()) wake_();
}

// Blocks while set() is calling wakers, so wake_ is not destroyed in mid-call.
Stop::Waker::~Waker() {
    std::lock_guard lock(stop_.mutex_);
    std::erase(stop_.wakers_, &wake_);
}

Clock Clock::system() {
    return Clock{[] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
                 [](TimePoint deadline, const Stop& stop) { stop.wait_until(deadline); }};
}

// Rechecks flag and time after every sleep, since a sleep may end early; a set flag wins over a
// passed deadline.
bool wait_until(const Clock& clock, const Stop& stop, Clock::TimePoint deadline) {
    while (!stop.is_set()) {
        const auto now = clock.now();
        if (now >= deadline) return true;
        if (clock.sleep_until) {
            clock.sleep_until(deadline, stop);
        } else {
            clock.sleep(deadline - now);
        }
    }
    return false;
}

bool wait(const Clock& clock, const Stop& stop, std::chrono::nanoseconds d) {
    return wait_until(clock, stop, clock.now() + d);
}

}  // namespace workstation
