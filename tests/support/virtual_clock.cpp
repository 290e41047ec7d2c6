/*
 * Blocks threads on one condition variable until simulated time, a stop signal or a release lets
 * them go. Both sleep variants end in sleep_locked, which files the sleeper's deadline in a
 * multiset; advance and wait_asleep watch that set to learn who has woken or who is asleep. One
 * mutex guards the time, the set, the counter and the release flag.
 */
#include "support/virtual_clock.h"

namespace support {

workstation::Clock VirtualClock::clock() {
    return workstation::Clock{
        [this] { return now(); },
        [this](std::chrono::nanoseconds d) { sleep(d); },
        [this](TimePoint deadline, const workstation::Stop& stop) { sleep_until(deadline, stop); },
    };
}

VirtualClock::TimePoint VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::sleep(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    sleep_locked(lock, now_ + d, nullptr);
}

void VirtualClock::sleep_until(TimePoint deadline, const workstation::Stop& stop) {
    // Setting the stop wakes this sleeper: the signal's lock is taken before this clock's, never after.
    workstation::Stop::Waker waker(stop, [this] {
        // Without the lock, the notification could fall between the sleeper's check and its wait,
        // and be lost.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    sleep_locked(lock, deadline, &stop);
}

void VirtualClock::sleep_locked(std::unique_lock<std::mutex>& lock, TimePoint deadline, const workstation::Stop* stop) {
    const auto woken = [&] { return released_ || now_ >= deadline || (stop && stop->is_set()); };
    // A sleep that is already due returns uncounted.
    if (woken()) return;
    ++sleeps_;
    auto at = deadlines_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, woken);
    deadlines_.erase(at);
    // Tells advance that this deadline has left the set.
    changed_.notify_all();
}

void VirtualClock::advance(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    now_ += d;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return deadlines_.empty() || *deadlines_.begin() > now_; });
}

bool VirtualClock::wait_asleep(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return deadlines_.size() >= count; });
}

void VirtualClock::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::size_t VirtualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace support
