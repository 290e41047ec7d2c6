// Waiting for the state a test asserts: read it again until it holds or a bound passes, never a first
// sighting of some event followed by one read of a value that may still be changing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

namespace support {

using namespace std::chrono_literals;

// Waits until `pred` holds, asking every `every`; false after `timeout`.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s,
                       std::chrono::milliseconds every = 50ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// Reads `read()` until `holds` accepts what it gave; a failure names the last value read.
//     EXPECT_TRUE(support::eventually([&] { return ids(); }, [](const auto& v) { return v.size() >= 2; }));
template <class Read, class Holds>
testing::AssertionResult eventually(Read read, Holds holds, std::chrono::milliseconds timeout = 15s) {
    std::optional<std::decay_t<std::invoke_result_t<Read&>>> last;
    if (wait_until([&] { return holds(last.emplace(read())); }, timeout)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not so after " << timeout.count()
                                       << " ms; last read: " << testing::PrintToString(*last);
}

// Reads `read()` until it gives `expected`; a failure names the last value read beside it.
template <class Read, class T>
testing::AssertionResult eventually_equals(Read read, const T& expected, std::chrono::milliseconds timeout = 15s) {
    return eventually(read, [&](const auto& v) { return v == expected; }, timeout)
           << "; expected: " << testing::PrintToString(expected);
}

}  // namespace support
