// Handing a job to a system print queue: CUPS's `lp`, started with an argument vector (never a shell),
// the job's bytes on its standard input, its standard error collected, the child always reaped.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "common/expected.h"
#include "workstation/printing/printer.h"

namespace workstation::printing::lp {

inline constexpr char PROGRAM[] = "/usr/bin/lp";
// An `lp` that takes no input for this long, or has not ended this long after it took the last byte, is
// killed, so a hung submission cannot hold the job taker for good. What it writes to its standard error
// is no progress.
inline constexpr std::chrono::milliseconds STALL_LIMIT = std::chrono::seconds(60);
// What is kept of `lp`'s standard error; the rest is read and dropped.
inline constexpr std::size_t ERROR_KEPT = 65536;

struct Options {
    std::string program = PROGRAM;
    std::chrono::milliseconds stall_limit = STALL_LIMIT;
};

// Runs `lp -d <queue> -o raw -t "Dovrel attest"` with `bytes` as its input (standard output discarded),
// and waits until `lp` itself ends (a child of it that keeps its standard error open is not waited for).
// Fails with "lp: " and the system's error text when it cannot start or be waited for; with "lp: " and
// its standard error (decoded lossily, trimmed) when it does not end with status 0; with "lp: " and the
// write's error text when it ended with 0 without taking every byte; with "lp: no progress for 60 s"
// (the limit) when it was killed for stalling, which is logged.
common::Expected<void, PrintError> submit(const std::string& queue, std::span<const unsigned char> bytes,
                                          const Options& options = {});

}  // namespace workstation::printing::lp
