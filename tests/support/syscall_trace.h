// A program run under strace: the calls it makes, and kills at chosen calls, so that a test can check the
// order of an install's syncs and renames and what a kill at each of its steps leaves behind.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace support {

using Environment = std::optional<std::map<std::string, std::string>>;

// Runs `argv` (and its children) under strace with `options` (e.g. "-e", "trace=fsync", "-y"); gives
// the trace's lines, without their process ids, in the order the calls were made.
std::vector<std::string> trace(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                               const Environment& env = std::nullopt);

// The call of a given name that a process makes `nth` (counted in each process on its own).
struct KillPoint {
    std::string call;
    int nth = 0;
};

// The calls that change folder entries (renames, removals, new links) `argv` makes when it runs to its
// end: one point for each name and each count some process reaches.
std::vector<KillPoint> entry_changes(const std::vector<std::string>& argv, const Environment& env = std::nullopt);

// Runs `argv` and kills it with SIGKILL as it enters the call of `point`, before the call takes effect.
RunResult run_killed_at(const KillPoint& point, const std::vector<std::string>& argv, const Environment& env = std::nullopt);

}  // namespace support
