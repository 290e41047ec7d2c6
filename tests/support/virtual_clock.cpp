#include "support/virtual_clock.h"

namespace support {

workstation::Clock VirtualClock::clock() {
    return workstation::Clock{[this] { return now(); }, [this](std::chrono::nanoseconds d) { sleep(d); }};
}

VirtualClock::TimePoint VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::sleep(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    const TimePoint deadline = now_ + d;
    if (released_ || deadline <= now_) return;
    auto at = deadlines_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || now_ >= deadline; });
    deadlines_.erase(at);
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

}  // namespace support
