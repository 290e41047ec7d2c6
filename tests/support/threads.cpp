/*
 * Watches this process's own threads through /proc/self/task until a condition holds or time runs
 * out. poll_until drives the three waits, and each round reads /proc afresh, since a thread may
 * start or end at any moment.
 */
#include "support/threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "support/temp_env.h"

namespace support {

namespace {

// The state letter of /proc/self/task/<tid>/stat (after the name, which may hold blanks and brackets);
// 0 when the thread is gone.
char thread_state(pid_t tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The state stands two places after the last closing bracket: in "71 (a) b) S 1" that bracket
    // is at 8 and the S at 10.
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return 0;
    return stat[end + 2];
}

template <class F>
bool poll_until(F done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// This is the kernel's id, which names the folders under /proc/self/task; pthread_self gives
// another kind of value.
pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool wait_until_asleep(pid_t tid, std::chrono::milliseconds timeout) {
    return poll_until([tid] {
        const char state = thread_state(tid);
        // An ended thread counts too, so a call that never blocked does not use up the timeout.
        return state == 0 || state == 'S' || state == 'D';
    }, timeout);
}

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return ids;
    while (const dirent* entry = ::readdir(dir)) {
        // This skips the . and .. entries, on which stol would throw.
        if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(dir);
    return ids;
}

bool wait_until_threads_end(const std::set<pid_t>& earlier, std::chrono::milliseconds timeout) {
    return poll_until([&] {
        for (pid_t id : thread_ids())
            if (!earlier.count(id)) return false;
        return true;
    }, timeout);
}

std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
        // The kernel ends comm with a newline, which would spoil the comparison.
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++n;
    }
    ::closedir(dir);
    return n;
}

bool wait_until_no_thread_named(const std::string& name, std::chrono::milliseconds timeout) {
    return poll_until([&] { return threads_named(name) == 0; }, timeout);
}

}  // namespace support
