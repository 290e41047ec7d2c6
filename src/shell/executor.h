// The app's asynchronous runtime: a small task pool, two pools for blocking work that grow on demand up to
// a ceiling each (beyond it jobs wait their turn in order), and timers. One pool takes the calls that may
// wait on the service for minutes, the other the local work (files, the keychain), so a service that does
// not answer never holds up a quick local job such as the start page's cache read. Jobs never throw out: an exception becomes the job's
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

    // The most threads each blocking pool runs at once. Their jobs are page commands (service calls with
    // their retries; the keychain, files): a page's ordinary use has a few of them in flight, so 16 never
    // makes one wait behind another, while a page that fires thousands at once holds the process to 16
    // threads a pool (each reserving a stack) instead of one per call.
    static constexpr unsigned BLOCKING_THREADS = 16;
    static constexpr unsigned BLOCKING_POOLS = 2;

    explicit Executor(unsigned task_threads = 2, unsigned blocking_threads = BLOCKING_THREADS);
    ~Executor();  // stops accepting work, lets running jobs end, joins every thread
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // A short job on the task pool.
    bool spawn(Job job, Done done = {});
    // A job that blocks on local work (files, the keychain): runs at once on an idle thread of its pool, or
    // a new one below the ceiling; otherwise it waits in a first-in, first-out queue.
    bool spawn_blocking(Job job, Done done = {});
    // The same on the pool of its own for calls that may wait on the service (requests and their retries).
    bool spawn_service(Job job, Done done = {});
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
        const char* name = "dovrel-task";  // of its threads
    };
    bool start_thread(Pool& pool);
    void work(Pool& pool);
    void timer_loop();
    bool push(Pool& pool, Item item);

    std::mutex mutex_;
    bool stopping_ = false;
    Pool tasks_;
    Pool blocking_;
    Pool service_;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Job>> timers_;
    TimerId next_timer_ = 1;
    std::condition_variable timer_wake_;
    std::thread timer_thread_;
};

}  // namespace shell
