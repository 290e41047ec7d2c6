/*
 * Starts a child with posix_spawnp, sends its output to files in a temporary folder, waits for it
 * and reads the files back.
 */
#include "spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "temp_env.h"

extern char** environ;

namespace support {

RunResult run(const std::vector<std::string>& argv, const std::optional<std::map<std::string, std::string>>& env) {
    RunResult result;
    TempDir dir;
    const std::string out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files, unlike pipes, cannot fill up and block the child while this process sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (env) {
        for (const auto& [k, v] : *env) env_texts.push_back(k + "=" + v);
        // Pointers are taken only once env_texts is complete, since its growth would move the
        // strings.
        for (auto& e : env_texts) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // A program that could not be started leaves exit_code at -1 and signal at 0, whereas a killed
    // one has its signal set.
    if (rc != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

}  // namespace support
