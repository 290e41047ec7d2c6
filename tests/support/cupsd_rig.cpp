/*
 * Runs a private cupsd inside a temporary folder and captures what its queues print. Starting
 * builds the folder tree, writes the configuration, spawns the daemon and polls its socket; only
 * then is CUPS_SERVER set. Queues are added afterwards with the CUPS command-line tools, each with
 * a device URI that names its own output file, which the capture backend appends to and the output
 * methods read. The process id is the shared state: it is positive only while there is a child to
 * stop and reap.
 */
#include "support/cupsd_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/process.h"
#include "support/spawn.h"

extern char** environ;

namespace support {
namespace {

constexpr const char* CUPSD = "/usr/sbin/cupsd";
constexpr const char* CUPS_LIB = "/usr/lib/cups";

// Appends the job (its file, else standard input) to the file that the device URI names. With no
// arguments CUPS asks which devices the backend offers.
constexpr const char* BACKEND = R"(#!/bin/sh
[ $# -eq 0 ] && { echo 'direct capture "Unknown" "test capture"'; exit 0; }
if [ -n "$6" ]; then cat "$6" >> "${DEVICE_URI#capture:}"; else cat >> "${DEVICE_URI#capture:}"; fi
)";

// A successful connect shows that the daemon is listening; no request is sent. The path has to fit
// into sun_path with its terminator.
bool answers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

common::Status tool(const std::vector<std::string>& argv) {
    RunResult r = run(argv);
    if (r.exit_code == 0) return {};
    return common::unexpected(fmt::format("{} failed ({}): {}", argv[0], r.exit_code, r.err));
}

}  // namespace

// Relies on the folder being declared before the socket path, as members are initialised in that
// order.
CupsdRig::CupsdRig() : socket_(dir_ / "cups.sock") {}

// Runs before the members are destroyed, so the daemon has been stopped by the time its folder
// goes.
CupsdRig::~CupsdRig() { stop(); }

// Joins two files, so the text is not in order of time: the second holds what the daemon wrote to
// its standard output and error.
std::string CupsdRig::log() const { return read_file(dir_ / "log/error_log") + read_file(dir_ / "log/stdout"); }

std::string CupsdRig::output_path(const std::string& name) const { return dir_ / ("out/" + name); }

std::string CupsdRig::output(const std::string& name) const { return read_file(output_path(name)); }

bool CupsdRig::wait_output(const std::string& name, std::size_t bytes, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The file's size, not its content: reading a queue's output of many jobs each time took longer than
    // the wait it measured.
    const std::string path = output_path(name);
    // A missing file counts as 0 bytes, because the backend creates it only when the first job is
    // appended.
    const auto size = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
    };
    // More bytes than asked for also count, and a request for 0 bytes succeeds at once.
    while (size() < bytes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

common::Status CupsdRig::start() {
    // A second spawn would overwrite the process id and leave the first daemon with nobody to stop
    // it.
    if (pid_ > 0) return common::unexpected("cupsd is already running");
    if (access(CUPSD, X_OK) != 0) return common::unexpected("cupsd is not installed");
    const std::string& d = dir_.path();
    // "bin" has to come before "bin/backend", since mkdir makes one level at a time.
    for (const char* sub : {"bin", "bin/backend", "spool", "cache", "state", "tmp", "log", "out"}) {
        if (mkdir((dir_ / sub).c_str(), 0755) != 0 && errno != EEXIST) return common::unexpected(std::strerror(errno));
    }
    // The backend runs as the daemon's user only when nobody else may run it.
    chmod(d.c_str(), 0755);
    // ServerBin points at the rig's own bin folder. These parts are links to the installed ones,
    // while the backend folder is real and holds only the capture script, so no system backend is
    // on offer.
    for (const char* sub : {"filter", "daemon", "cgi-bin", "monitor", "notifier", "driver"}) {
        if (symlink(fmt::format("{}/{}", CUPS_LIB, sub).c_str(), (dir_ / fmt::format("bin/{}", sub)).c_str()) != 0)
            return common::unexpected(std::strerror(errno));
    }
    if (!write_file(dir_ / "bin/backend/capture", BACKEND) || chmod((dir_ / "bin/backend/capture").c_str(), 0700) != 0)
        return common::unexpected("cannot write the backend");
    // The first file sets listening and access, the second the folders; they reach the daemon
    // through -c and -s. ErrorLog has to stay in step with the path that log() reads.
    if (!write_file(dir_ / "cupsd.conf", fmt::format("Listen {}\nLogLevel info\nWebInterface No\nBrowsing No\n"
                                                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                      // Anyone who reaches the private socket may add queues:
                                                      // a daemon run by a user other than root refuses lpadmin
                                                      // otherwise ("Forbidden").
                                                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                                      "  </Limit>\n</Policy>\n",
                                                      socket_)) ||
        !write_file(dir_ / "cups-files.conf",
                    fmt::format("ServerRoot {0}\nServerBin {0}/bin\nDataDir /usr/share/cups\nRequestRoot {0}/spool\n"
                                "CacheDir {0}/cache\nStateDir {0}/state\nTempDir {0}/tmp\nErrorLog {0}/log/error_log\n"
                                "AccessLog {0}/log/access_log\nPageLog {0}/log/page_log\nFileDevice Yes\n",
                                d)))
        return common::unexpected("cannot write the configuration");

    // The daemon runs outside any preloaded library of the test program (umockdev's, for one).
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_", 9) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    // Pointers are taken only once the list of strings is complete, as growing it could move the
    // strings and leave the pointers dangling.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string conf = dir_ / "cupsd.conf", files = dir_ / "cups-files.conf";
    // posix_spawn wants writable char pointers, so each argument is a named string that outlives
    // the call. With -f the daemon stays in the foreground, so the spawned process id is the
    // daemon's own.
    std::string a0 = "cupsd", a1 = "-f", a2 = "-c", a4 = "-s";
    char* argv[] = {a0.data(), a1.data(), a2.data(), conf.data(), a4.data(), files.data(), nullptr};
    const std::string out = dir_ / "log/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: standard output must be open on the file
    // before standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The daemon starts with no signal blocked, whatever this process blocks, so that SIGTERM ends it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid_, CUPSD, &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno. The process id is
    // unspecified after a failure, hence the reset.
    if (rc != 0) {
        pid_ = -1;
        return common::unexpected(fmt::format("cupsd: {}", std::strerror(rc)));
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!answers(socket_)) {
        int status = 0;
        // WNOHANG gives 0 while the daemon still runs. Getting its id back means it has ended and
        // been reaped, so the id is forgotten at once: the system may give it to another process,
        // which stop() would then signal.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return common::unexpected("cupsd ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Stopped before the log is read, so the message includes what the daemon wrote while
            // ending.
            stop();
            return common::unexpected("cupsd did not come up: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Set only after the socket answers, so a failed start does not redirect this process's CUPS
    // clients.
    env_.set("CUPS_SERVER", socket_);
    return {};
}

void CupsdRig::stop() {
    // Makes a repeated stop do nothing, and keeps -1 from being used as a process id: a signal
    // sent to -1 goes to every process the caller may signal.
    if (pid_ <= 0) return;
    end_child(pid_);
    pid_ = -1;
}

common::Status CupsdRig::add_queue(const std::string& name) {
    // The part before the colon selects the backend named capture, which strips it and appends to
    // the rest: a queue "a" writes to out/a. The -E has to follow -p, where it enables the queue
    // and accepts jobs; placed before, it would ask for encryption. No driver is given, so the
    // queue is raw.
    return tool({"lpadmin", "-h", socket_, "-p", name, "-E", "-v", "capture:" + output_path(name)});
}

common::Status CupsdRig::reject(const std::string& name) { return tool({"cupsreject", "-h", socket_, name}); }

}  // namespace support
