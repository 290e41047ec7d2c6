#include "workstation/printing/lp.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/logging.h"

extern char** environ;

namespace workstation::printing::lp {
namespace {

using Steady = std::chrono::steady_clock;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

PrintError failure(std::string text) { return PrintError::other("lp: " + text); }

// A file descriptor closed when it goes out of scope (or earlier, by `close`).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    static std::optional<Pipe> make() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        Pipe p;
        p.read = Fd(fds[0]);
        p.write = Fd(fds[1]);
        return p;
    }
};

// SIGPIPE blocked on this thread while it writes to the child: a closed pipe then shows as EPIPE. A
// SIGPIPE that the writes left pending is taken away again before the old mask comes back.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlocked() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool was_pending_ = false;
};

// Waits for the child to end, killing it once `deadline` has passed; its wait status, or the waitpid
// error.
common::Expected<int, int> reap(pid_t pid, Steady::time_point deadline, bool& killed) {
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return common::unexpected(errno);
        if (r == 0) {
            if (Steady::now() >= deadline) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
}

}  // namespace

common::Expected<void, PrintError> submit(const std::string& queue, std::span<const unsigned char> bytes,
                                          const Options& options) {
    auto input = Pipe::make();
    auto errors = Pipe::make();
    if (!input || !errors) return common::unexpected(failure(errno_text(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors->write.get(), STDERR_FILENO);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever this thread holds.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string a0 = options.program, a1 = "-d", a2 = queue, a3 = "-o", a4 = "raw", a5 = "-t", a6 = "Dovrel attest";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return common::unexpected(failure(errno_text(spawned)));
    input->read.close();
    errors->write.close();
    fcntl(input->write.get(), F_SETFL, O_NONBLOCK);
    fcntl(errors->read.get(), F_SETFL, O_NONBLOCK);

    // The wait ends when `lp` itself ends, told by a process descriptor in the poll set (or, on a kernel
    // without them, by a look each round), not when its standard error closes: a child it leaves behind
    // may hold that open for good.
    Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    constexpr auto EXIT_LOOK = std::chrono::milliseconds(50);

    std::optional<std::string> write_error;
    std::string err;
    bool stalled = false;
    std::optional<int> status;
    std::size_t written = 0;
    if (bytes.empty()) input->write.close();
    std::vector<char> buf(16384);
    // Reads what `lp` wrote to its standard error: false once nothing more is there.
    auto read_errors = [&] {
        const ssize_t r = ::read(errors->read.get(), buf.data(), buf.size());
        if (r > 0) {
            const std::size_t keep = std::min(static_cast<std::size_t>(r), ERROR_KEPT - std::min(ERROR_KEPT, err.size()));
            err.append(buf.data(), keep);
            return true;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) errors->read.close();
        return false;
    };
    {
        SigpipeBlocked sigpipe;
        // Only input taken counts as progress: a program that talks on its standard error forever, or
        // does not end once it has the job, is stopped a limit after the last byte it took.
        auto last_progress = Steady::now();
        while (!status) {
            pollfd fds[3];
            nfds_t n = 0;
            int in_at = -1, err_at = -1, exit_at = -1;
            if (input->write.open()) {
                in_at = static_cast<int>(n);
                fds[n++] = {input->write.get(), POLLOUT, 0};
            }
            if (errors->read.open()) {
                err_at = static_cast<int>(n);
                fds[n++] = {errors->read.get(), POLLIN, 0};
            }
            if (exit_fd.open()) {
                exit_at = static_cast<int>(n);
                fds[n++] = {exit_fd.get(), POLLIN, 0};
            }
            auto left = options.stall_limit - (Steady::now() - last_progress);
            if (left <= Steady::duration::zero()) {
                stalled = true;
                break;
            }
            if (!exit_fd.open()) left = std::min<Steady::duration>(left, EXIT_LOOK);
            const int timeout = static_cast<int>(
                std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            const int ready = poll(fds, n, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                write_error = errno_text(errno);
                break;
            }
            if (in_at >= 0 && fds[in_at].revents) {
                const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, 65536);
                const ssize_t w = ::write(input->write.get(), bytes.data() + written, chunk);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    last_progress = Steady::now();
                    if (written == bytes.size()) input->write.close();
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    // The child closed its input (or the write failed otherwise): what it says and how
                    // it ends still decide the outcome.
                    write_error = errno_text(errno);
                    input->write.close();
                }
            }
            if (err_at >= 0 && fds[err_at].revents) read_errors();
            if (exit_at < 0 || fds[exit_at].revents) {
                int wstatus = 0;
                const pid_t r = waitpid(pid, &wstatus, WNOHANG);
                if (r == pid) status = wstatus;
                else if (r < 0 && errno != EINTR) return common::unexpected(failure(errno_text(errno)));
            }
        }
        if (status) {
            // What it wrote before it ended is in the pipe; a child of it that goes on writing is not
            // waited for.
            for (std::size_t rounds = 0; errors->read.open() && rounds < 2 * ERROR_KEPT / buf.size() && read_errors();)
                ++rounds;
            // It ended before taking the whole job: its input has no reader that counts.
            if (input->write.open() && !write_error) write_error = errno_text(EPIPE);
        }
    }
    input->write.close();
    errors->read.close();

    bool killed = false;
    if (stalled) {
        kill(pid, SIGKILL);
        killed = true;
    }
    if (!status) {
        const auto reaped = reap(pid, Steady::now() + options.stall_limit, killed);
        if (!reaped) return common::unexpected(failure(errno_text(reaped.error())));
        status = *reaped;
    }
    if (stalled || (killed && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)) {
        const double seconds = std::chrono::duration<double>(options.stall_limit).count();
        platform::logging::info("lp made no progress for {:g} s; stopped it", seconds);
        return common::unexpected(failure(fmt::format("no progress for {:g} s", seconds)));
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return common::unexpected(failure(std::string(common::text::trim(common::text::decode_lossy(err)))));
    }
    if (write_error) return common::unexpected(failure(*write_error));
    return {};
}

}  // namespace workstation::printing::lp
