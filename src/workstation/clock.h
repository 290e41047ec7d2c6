// Time as the workstation's threads see it (the pairing check, the print worker): tests replace it so that
// nothing waits an hour.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace workstation {

struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    static Clock system();
};

// Waits `d` on `clock`, in sleeps of at most a second, and ends early once `stop` is found set. Returns
// false when it ended because of the flag. (A second, as the pairing check looks at its flag: only a test
// sets one, and every shorter step wakes an idle app for nothing.)
bool wait(const Clock& clock, const std::atomic<bool>& stop, std::chrono::nanoseconds d);

}  // namespace workstation
