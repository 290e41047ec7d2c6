// What a test sees of this process's threads through /proc: whether a thread is asleep in the kernel (so a
// call it makes is waiting for something the test holds) and whether threads of a name are still there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <set>
#include <string>

#include <sys/types.h>

namespace support {

pid_t current_thread_id();
// Waits until thread `tid` of this process is asleep in the kernel (state S or D: blocked on a lock, a
// condition variable or I/O) or has ended; false after `timeout`.
bool wait_until_asleep(pid_t tid, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The ids of this process's threads now.
std::set<pid_t> thread_ids();
// Waits until every thread of this process is one of `earlier` (taken with thread_ids before the code
// under test started threads of its own): those threads have ended. False after `timeout`.
bool wait_until_threads_end(const std::set<pid_t>& earlier, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// How many threads of this process carry `name` (as pthread_setname_np gave it).
std::size_t threads_named(const std::string& name);
// Waits until no thread of this process carries `name`; false after `timeout`.
bool wait_until_no_thread_named(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A call made on a thread of its own, for a test that must see it wait for something the test holds
// (a lock another call has, a reply the fake service keeps) before letting that go. The destructor waits
// for the call to end.
template <class R>
class CallOnThread {
public:
    explicit CallOnThread(std::function<R()> call)
        : future_(std::async(std::launch::async, [this, call = std::move(call)] {
              tid_.store(current_thread_id());
              tid_.notify_all();
              return call();
          })) {}
    CallOnThread(const CallOnThread&) = delete;
    CallOnThread& operator=(const CallOnThread&) = delete;
    ~CallOnThread() {
        if (future_.valid()) future_.wait();
    }

    // True once the call's thread is asleep, waiting for something, or the call has ended; false after
    // `timeout`. Nothing on the way into the calls tested this way sleeps but the wait they are tested for.
    bool waits_or_ended(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        tid_.wait(0);
        return wait_until_asleep(tid_.load(), timeout);
    }
    bool ended() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    R get() { return future_.get(); }

private:
    std::atomic<pid_t> tid_{0};
    std::future<R> future_;
};

}  // namespace support
