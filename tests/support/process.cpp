/*
 * Starts a program with posix_spawn and follows it by polling: waitpid without blocking for its
 * end, the output file read again for its text. wait_exit reaps the child and stores its status;
 * the destructor and running go through it, so a reaped pid is not waited for again. end_child
 * ends and reaps a child known by its bare pid, and the memory, thread and process figures come
 * from /proc.
 */
#include "support/process.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {

std::map<std::string, std::string> Process::current_environment() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Split at the first '=', so A=b=c gives A the value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return vars;
}

// stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. A process that is
// gone has no file and a zombie no such line, hence none.
std::optional<long> Process::resident_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return std::nullopt;
}

std::optional<long> Process::threads() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return std::nullopt;
}

Process::Process(const std::vector<std::string>& argv_text, const std::map<std::string, std::string>& env,
                 const std::string& dir) {
    static std::atomic<int> counter{0};
    // The pid keeps test programs running side by side apart, the counter several processes of one
    // program.
    output_path_ = dir + "/process-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt";
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& s : argv_text) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 is copied from 1 rather than opened again, so both share one file offset and do
    // not write over each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);
    pid_ = pid;
}

Process::~Process() {
    // Once reaped, the pid may belong to another process, so it is not signalled.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first check comes before the deadline, so a timeout of 0 still looks once; running()
    // depends on that.
    do {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An end by SIGTERM, signal 15, gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool Process::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::string Process::output() const {
    std::ifstream in(output_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each look reads the whole file, so text that arrives in two writes is found. The process ending
// does not cut the wait short.
bool Process::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void end_child(int pid) {
    // kill takes 0 and negative numbers as process groups, and -1 as nearly every process.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means it was reaped elsewhere or is not our child, so waiting longer would bring
        // nothing.
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> found;
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name is in brackets and may hold blanks and brackets itself: the fields follow the last ')'.
        const auto open = stat.find('('), close = stat.rfind(')');
        // A process that ended after it was listed gives an empty text and is skipped here.
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        ProcessEntry entry;
        entry.pid = std::stoi(name);
        entry.name = stat.substr(open + 1, close - open - 1);
        // In "812 (a (b)) S 1 812 640" the name is "a (b)" and parsing starts at S: parent 1,
        // group 812 skipped, session 640. The skipped field is not counted, hence 3.
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %*d %d", &entry.state, &entry.parent, &entry.session) != 3)
            continue;
        found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace support
