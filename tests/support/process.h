// A program run in the background (argument vector, never a shell), its standard output and error
// collected in a file. Ended (SIGTERM, then SIGKILL) and reaped when it goes out of scope.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

class Process {
public:
    // `argv[0]` is the program's path; `env` is its whole environment; the output file goes into `dir`.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // Waits for the process to end; its exit status (or 128 + signal), none after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool running();
    // Everything the process wrote so far.
    std::string output() const;
    // Waits until `text` appears in the output.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // The resident memory of the process in KiB (VmRSS), or none.
    std::optional<long> resident_kib() const;
    // How many threads the process has now (Threads of /proc/<pid>/status), or none.
    std::optional<long> threads() const;

    static std::map<std::string, std::string> current_environment();

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string output_path_;
};

// Ends a child started by other means (SIGTERM, then SIGKILL after 5 s) and reaps it.
void end_child(int pid);

// A process of the machine as its /proc/<pid>/stat tells it.
struct ProcessEntry {
    int pid = 0;
    std::string name;  // the command's name, at most 15 bytes
    char state = 0;    // 'R', 'S', ..., 'Z' for a zombie
    int parent = 0;
    int session = 0;
};

// Every process there is now.
std::vector<ProcessEntry> processes();

}  // namespace support
