#include "syscall_trace.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "temp_env.h"

namespace support {
namespace {

const char* const ENTRY_CHANGES = "rename,renameat,renameat2,unlink,unlinkat,rmdir,symlink,symlinkat,link,linkat";

std::vector<std::string> strace_argv(std::vector<std::string> options, const std::vector<std::string>& argv) {
    options.insert(options.begin(), {"strace", "-f", "-qq", "-e", "signal=none"});
    options.push_back("--");
    options.insert(options.end(), argv.begin(), argv.end());
    return options;
}

}  // namespace

std::vector<std::string> trace(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                               const Environment& env) {
    TempDir dir;
    std::vector<std::string> all = {"-s", "4096", "-o", dir / "trace"};
    all.insert(all.end(), options.begin(), options.end());
    run(strace_argv(all, argv), env);
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir / "trace"));
    for (std::string line; std::getline(in, line);) {
        size_t i = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        lines.push_back(line.substr(i));
    }
    return lines;
}

std::vector<KillPoint> entry_changes(const std::vector<std::string>& argv, const Environment& env) {
    TempDir dir;
    run(strace_argv({"-o", dir / "trace", "-e", std::string("trace=") + ENTRY_CHANGES}, argv), env);
    std::map<std::pair<std::string, std::string>, int> counts;  // (process, call) -> calls made
    std::istringstream in(read_file(dir / "trace"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string pid, rest;
        fields >> pid >> rest;
        if (auto paren = rest.find('('); paren != std::string::npos) ++counts[{pid, rest.substr(0, paren)}];
    }
    std::map<std::string, int> most;
    for (const auto& [key, n] : counts) most[key.second] = std::max(most[key.second], n);
    std::vector<KillPoint> points;
    for (const auto& [call, n] : most) {
        for (int i = 1; i <= n; ++i) points.push_back({call, i});
    }
    return points;
}

RunResult run_killed_at(const KillPoint& point, const std::vector<std::string>& argv, const Environment& env) {
    return run(strace_argv({"-o", "/dev/null", "-e", "trace=" + point.call, "-e",
                            "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.nth)},
                           argv),
               env);
}

}  // namespace support
