/*
 * Runs submitted jobs on worker threads that loop over their pool's queue, with a separate thread
 * that turns due timers into task-pool jobs. A single mutex guards the queues, thread lists, idle
 * counts, timers and stop flag, and it is released while a job or its callback runs. A submission
 * either joins the queue for a waiting thread or first starts another one if the pool may grow.
 * Shutdown sets the flag, ends the timer thread, then joins the workers, which first empty their
 * queues.
 */
#include "shell/executor.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "platform/logging.h"
#include "platform/thread_name.h"

namespace shell {

namespace {
// How long an idle blocking thread waits for more work before it ends.
constexpr auto BLOCKING_IDLE = std::chrono::seconds(30);
}  // namespace

Executor::Executor(unsigned task_threads, unsigned blocking_threads) {
    std::lock_guard lock(mutex_);
    for (auto [pool, name] : {std::pair{&blocking_, "dovrel-blocking"}, std::pair{&service_, "dovrel-service"}}) {
        // At least 1, because a ceiling of 0 marks a fixed pool: push would start no thread for it
        // and its jobs would wait forever.
        pool->ceiling = std::max(1u, blocking_threads);
        pool->name = name;
    }
    for (unsigned i = 0; i < std::max(1u, task_threads); ++i) start_thread(tasks_);
    try {
        timer_thread_ = std::thread([this] { timer_loop(); });
    } catch (const std::system_error& e) {
        platform::logging::error("failed to spawn thread: {}", e.what());
    }
}

Executor::~Executor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Timers that have not fired are dropped, while jobs already queued still run.
        timers_.clear();
    }
    tasks_.wake.notify_all();
    blocking_.wake.notify_all();
    service_.wake.notify_all();
    timer_wake_.notify_all();
    // Joined before the workers, since this thread also adds to the task queue.
    if (timer_thread_.joinable()) timer_thread_.join();
    for (auto* pool : {&tasks_, &blocking_, &service_}) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but joined without it: a worker needs the mutex to finish,
            // so joining while holding it would deadlock.
            threads.swap(pool->threads);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
}

common::Status Executor::run_guarded(const Job& job) {
    try {
        if (job) job();
        return {};
    } catch (const std::exception& e) {
        return common::unexpected(std::string(e.what()));
    } catch (...) {
        return common::unexpected("unknown error");
    }
}

// Called with mutex_ held.
bool Executor::start_thread(Pool& pool) {
    try {
        pool.threads.emplace_back([this, &pool] {
            // Linux allows 15 characters plus the terminator, which "dovrel-blocking" fills
            // exactly; a longer name would not be set.
            pthread_setname_np(pthread_self(), pool.name);
            work(pool);
        });
        return true;
    } catch (const std::system_error& e) {
        platform::logging::error("failed to spawn thread: {}", e.what());
        return false;
    }
}

void Executor::work(Pool& pool) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pool.queue.empty()) {
            // Looked at only once the queue is empty, so accepted jobs run even after stopping
            // begins.
            if (stopping_) return;
            ++pool.idle;
            bool woke;
            if (pool.ceiling > 0) {
                woke = pool.wake.wait_for(lock, BLOCKING_IDLE, [&] { return stopping_ || !pool.queue.empty(); });
            } else {
                pool.wake.wait(lock, [&] { return stopping_ || !pool.queue.empty(); });
                woke = true;
            }
            --pool.idle;
            if (!woke && pool.queue.empty() && !stopping_) {
                // An idle blocking thread ends; it detaches itself so the pool forgets it.
                auto self = std::this_thread::get_id();
                for (auto it = pool.threads.begin(); it != pool.threads.end(); ++it) {
                    if (it->get_id() == self) {
                        // Destroying a std::thread that is still joinable calls std::terminate, so
                        // the detach must come before the erase.
                        it->detach();
                        pool.threads.erase(it);
                        break;
                    }
                }
                return;
            }
            continue;
        }
        Item item = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        common::Status status = run_guarded(item.job);
        if (!status) platform::logging::warn("background job failed: {}", status.error());
        if (item.done) {
            auto reported = run_guarded([&] { item.done(status); });
            if (!reported) platform::logging::warn("background job failed: {}", reported.error());
        }
        // Frees what the job and callback captured while the mutex is not held, so a destructor
        // there may call back into the executor.
        item = Item{};
        lock.lock();
    }
}

bool Executor::push(Pool& pool, Item item) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // Queued items already claim idle threads: with 1 idle and 0 queued the job reuses that
        // thread, with 1 idle and 1 queued it needs another.
        if (pool.idle <= pool.queue.size() && pool.threads.size() < pool.ceiling) {
            // A failed start refuses the job only if the pool has no thread at all; otherwise an
            // existing one gets to it later.
            if (!start_thread(pool) && pool.threads.empty()) return false;
        }
        pool.queue.push_back(std::move(item));
    }
    pool.wake.notify_one();
    return true;
}

bool Executor::spawn(Job job, Done done) { return push(tasks_, Item{std::move(job), std::move(done)}); }

bool Executor::spawn_blocking(Job job, Done done) { return push(blocking_, Item{std::move(job), std::move(done)}); }

bool Executor::spawn_service(Job job, Done done) { return push(service_, Item{std::move(job), std::move(done)}); }

Executor::TimerId Executor::after(std::chrono::milliseconds delay, Job job) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !timer_thread_.joinable()) return 0;
        id = next_timer_++;
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(job)));
    }
    // The new timer may be due before the one the loop is sleeping towards, so the loop must look
    // again.
    timer_wake_.notify_all();
    return id;
}

bool Executor::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return true;
        }
    }
    return false;
}

void Executor::timer_loop() {
    platform::name_this_thread("dovrel-timers");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            timer_wake_.wait(lock);
            continue;
        }
        auto first = timers_.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            // A copy: the wait lets go of the lock, and a cancel may free the timer's node meanwhile.
            const auto deadline = first->first;
            timer_wake_.wait_until(lock, deadline);
            continue;
        }
        Job job = std::move(first->second.second);
        timers_.erase(first);
        // Queued directly because push would lock the mutex this thread already holds.
        tasks_.queue.push_back(Item{std::move(job), {}});
        tasks_.wake.notify_one();
    }
}

}  // namespace shell
