// A program run under strace: the order of an install's file calls, and kills at chosen calls, so that a
// test can check what reaches the disk before a rename, and what a kill at each step leaves behind.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/spawn.h"

namespace support {

using Environment = std::optional<std::map<std::string, std::string>>;

// What a run of `argv` (and its children) did to files, in call order.
struct FileCalls {
    std::vector<std::string> lines;                      // the calls, as strace shows them with -y
    std::vector<std::string> made;                       // files and folders created
    std::vector<std::pair<std::string, size_t>> synced;  // path, index in `lines`
    std::vector<size_t> renames;                         // indexes in `lines`

    bool synced_between(const std::string& path, size_t after, size_t before) const;
    // The first rename whose call holds `text`; lines.size() when there is none.
    size_t rename_with(const std::string& text) const;
};
FileCalls file_calls(const std::vector<std::string>& argv, const Environment& env = std::nullopt);

// What an install of `version` under `root` renamed in or swapped before it was synced: every file and
// folder made in versions/<version>.partial must be synced before that folder is renamed into place,
// versions/ before `current` is swapped, and the root after it. Empty when all was in order.
std::vector<std::string> unsynced_steps(const FileCalls& calls, const std::string& root, const std::string& version);

// The call of a given name that a process makes `nth` (counted in each process on its own).
struct KillPoint {
    std::string call;
    int nth = 0;
};

// A call that fails with `error` (an errno name such as "ENOSPC") every time it is made.
struct Failure {
    std::string call;
    std::string error;
};

// The calls that change folder entries (renames, removals, new links) or start a process `argv` makes when
// it runs to its end: one point for each name and each count some process reaches. The process starts put
// a point before each command of a shell script.
std::vector<KillPoint> entry_changes(const std::vector<std::string>& argv, const Environment& env = std::nullopt);

// Runs `argv` and kills it with SIGKILL as it enters the call of `point`, before the call takes effect.
RunResult run_killed_at(const KillPoint& point, const std::vector<std::string>& argv, const Environment& env = std::nullopt);

// Runs `argv` with the calls of `failing` failing throughout.
RunResult run_failing(const std::vector<Failure>& failing, const std::vector<std::string>& argv,
                      const Environment& env = std::nullopt);

}  // namespace support
