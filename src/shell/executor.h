// The app's asynchronous runtime: a small task pool, a pool for blocking work that grows on demand up to a
// ceiling (a long service call never holds up a quick one; beyond the ceiling jobs wait their turn in
// order), and timers. Jobs never throw out: an exception becomes the job's
// error text, handed to its `done` callback (on the worker thread) and logged. A thread that cannot start is
// logged; the job is then refused (the call returns false), never std::terminate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/expected.h"

namespace shell {

class Executor {
public:
    using Job = std::function<void()>;
    // Called once the job has ended: success, or the text of the exception it threw.
    using Done = std::function<void(common::Status)>;
    using TimerId = std::uint64_t;

    // The most threads the blocking pool runs at once. Its jobs are page commands (service calls with
    // timeouts, the keychain, files): a page's ordinary use has a few of them in flight, so 16 never makes
    // one wait behind another, while a page that fires thousands at once holds the process to 16 threads
    // (each reserving a stack) instead of one per call.
    static constexpr unsigned BLOCKING_THREADS = 16;

    explicit Executor(unsigned task_threads = 2, unsigned blocking_threads = BLOCKING_THREADS);
    ~Executor();  // stops accepting work, lets running jobs end, joins every thread
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // A short job on the task pool.
    bool spawn(Job job, Done done = {});
    // A job that may block (network, keychain, files): runs at once on an idle blocking thread, or a new one
    // below the ceiling; otherwise it waits in a first-in, first-out queue.
    bool spawn_blocking(Job job, Done done = {});
    // Runs `job` on the task pool after `delay`; returns an id for `cancel`, or 0 when refused.
    TimerId after(std::chrono::milliseconds delay, Job job);
    // Cancels a timer that has not fired; false when it fired already or is unknown.
    bool cancel(TimerId id);

    // Runs `job` and turns an exception into its error text (what every pool does around each job).
    static common::Status run_guarded(const Job& job);

private:
    struct Item {
        Job job;
        Done done;
    };
    struct Pool {
        std::deque<Item> queue;
        std::vector<std::thread> threads;
        std::condition_variable wake;
        unsigned idle = 0;
        unsigned ceiling = 0;  // 0: a fixed pool that never grows
    };
    bool start_thread(Pool& pool, const char* name);
    void work(Pool& pool);
    void timer_loop();
    bool push(Pool& pool, Item item, bool grow);

    std::mutex mutex_;
    bool stopping_ = false;
    Pool tasks_;
    Pool blocking_;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Job>> timers_;
    TimerId next_timer_ = 1;
    std::condition_variable timer_wake_;
    std::thread timer_thread_;
};

}  // namespace shell
