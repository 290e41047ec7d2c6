// For tests that wait on GLib work done by callbacks of this thread's default main context.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace support {

// Runs the default main context until `done` holds; false after `timeout`.
template <class F>
bool run_until(F done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace support
