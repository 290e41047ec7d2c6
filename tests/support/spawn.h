// Runs a program with an argument vector (never through a shell) and collects what it wrote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct RunResult {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) and waits for it. `env` replaces the environment when given.
RunResult run(const std::vector<std::string>& argv,
              const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

}  // namespace support
