/*
 * Runs a pcscd child whose configuration, log and client socket sit in a folder named after this
 * process. The constructor points PC/SC clients at the socket; start writes the configuration,
 * binds the socket, forks, passes the socket on as descriptor 3 and reads the log until the daemon
 * reports ready. pid_ is positive while a child is held, which is what start and stop go by, and
 * stop reaps the child so that start can be called again.
 */
#include "support/pcscd_rig.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/process.h"
#include "support/temp_env.h"

extern char** environ;

namespace support {

namespace {

constexpr const char* PCSCD = "/usr/sbin/pcscd";
constexpr const char* VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// One folder per process: pcsc-lite's client remembers the socket path of its first call.
std::string rig_folder() { return fmt::format("/tmp/dovrel-pcscd-{}", getpid()); }

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, strerror(errno)); }

// Writes a decimal number into `out` without allocating (used between fork and exec).
void format_pid(char* out, pid_t pid) {
    char digits[24];
    int n = 0;
    unsigned long v = static_cast<unsigned long>(pid);
    // The digits come out last first, 4217 as 7, 1, 2, 4, and are then copied backwards. The do
    // loop still yields one digit for 0.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
}

}  // namespace

// Construct it before this process makes its first PC/SC call. Rigs of one process share this
// folder, and the destructor removes it, so keep one at a time.
PcscdRig::PcscdRig(uint16_t port) : port_(port), dir_(rig_folder()) {
    setenv("PCSCLITE_CSOCK_NAME", (dir_ + "/pcscd.comm").c_str(), 1);
}

PcscdRig::~PcscdRig() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string PcscdRig::log() const { return read_file(dir_ + "/pcscd.log"); }

common::Status PcscdRig::start() {
    if (pid_ > 0) return common::unexpected("pcscd is already running");
    if (access(PCSCD, X_OK) != 0 || access(VPCD_DRIVER, R_OK) != 0)
        return common::unexpected("pcscd or vsmartcard-vpcd is not installed");
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return common::unexpected(errno_text("mkdir"));
    // lstat does not follow links, so a link, or another user's folder that already had this name
    // in /tmp, is refused. Our own folder from an earlier start passes.
    struct stat st{};
    if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return common::unexpected("the rig folder " + dir_ + " is not ours");
    const std::string conf = dir_ + "/reader.conf.d";
    mkdir(conf.c_str(), 0700);
    // The port goes in as four hex digits, in both places: 35963 becomes 0x8C7B.
    if (!write_file(conf + "/vpcd", fmt::format("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x{:04X}\n"
                                                "LIBPATH {}\nCHANNELID 0x{:04X}\n",
                                                port_, VPCD_DRIVER, port_)))
        return common::unexpected("cannot write the reader configuration");

    // The client socket, made here and handed over as systemd would.
    const std::string sock_path = dir_ + "/pcscd.comm";
    // bind fails when the path exists, as it does after an earlier start.
    unlink(sock_path.c_str());
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return common::unexpected(errno_text("socket"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 64) != 0) {
        const std::string e = errno_text("bind");
        close(sock);
        return common::unexpected(e);
    }
    const std::string log_path = dir_ + "/pcscd.log";
    // Truncated because the wait below searches this file: a ready line from an earlier run would
    // end it too soon.
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        close(sock);
        return common::unexpected(errno_text("open log"));
    }

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LISTEN_", 7) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("LISTEN_FDS=1");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    // The child appends its own pid after the fork, at offset 11, the length of this prefix.
    char listen_pid[48] = "LISTEN_PID=";
    envp.push_back(listen_pid);
    envp.push_back(nullptr);
    std::string conf_arg = conf;
    char arg0[] = "pcscd", arg1[] = "-f", arg2[] = "-i", arg3[] = "-c";
    char* argv[] = {arg0, arg1, arg2, arg3, conf_arg.data(), nullptr};

    const pid_t child = fork();
    if (child < 0) {
        const std::string e = errno_text("fork");
        close(sock);
        close(log_fd);
        return common::unexpected(e);
    }
    if (child == 0) {
        // The daemon starts with no signal blocked, whatever its starter blocks (a program that waits for
        // its stop signals with sigwait), so that SIGTERM ends it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        format_pid(listen_pid + 11, getpid());
        // LISTEN_FDS counts from descriptor 3. dup2 gives a copy without close-on-exec, but does
        // nothing when both numbers are equal, so there the flag is cleared by hand.
        if (sock == 3) {
            fcntl(3, F_SETFD, 0);
        } else if (dup2(sock, 3) < 0) {
            _exit(127);
        }
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execve(PCSCD, argv, envp.data());
        // _exit skips the exit handlers and buffered output copied from the parent, which sees
        // this in the wait below as an early end.
        _exit(127);
    }
    // The daemon holds the only copy: once it ends, clients are refused instead of queued.
    close(sock);
    close(log_fd);
    pid_ = child;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log().find("daemon ready") == std::string::npos) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped here, so a later stop must not signal a pid that may belong to
            // another process by then.
            pid_ = -1;
            return common::unexpected("pcscd ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            return common::unexpected("pcscd did not become ready: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

void PcscdRig::stop() {
    if (pid_ <= 0) return;
    end_child(pid_);
    pid_ = -1;
}

uint16_t free_reader_ports() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        uint16_t port = 0;
        // Port 0 lets the kernel choose, say 40000, and b then tries 40001 while a still holds the
        // first.
        if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
            addr.sin_port = htons(static_cast<uint16_t>(port + 1));
            // 65535 is ruled out before the bind: adding 1 wraps to 0, which bind would take as
            // any free port.
            if (port == 65535 || ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port = 0;
        }
        ::close(a);
        ::close(b);
        if (port) return port;
    }
    return VPCD_PORT;
}

}  // namespace support
