#include "workstation/clock.h"

#include <algorithm>
#include <thread>

namespace workstation {

Clock Clock::system() {
    return Clock{[] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

bool wait(const Clock& clock, const std::atomic<bool>& stop, std::chrono::nanoseconds d) {
    constexpr std::chrono::nanoseconds STEP = std::chrono::seconds(1);
    const auto deadline = clock.now() + d;
    while (!stop.load()) {
        const auto now = clock.now();
        if (now >= deadline) return true;
        clock.sleep(std::min<std::chrono::nanoseconds>(STEP, deadline - now));
    }
    return false;
}

}  // namespace workstation
