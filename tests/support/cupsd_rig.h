// A private CUPS scheduler for tests: `cupsd -f` with its own configuration, spool, cache, state, logs
// and a client socket in a temporary folder, so it never touches a system cupsd. Its queues are raw
// queues on a one-line backend that appends every job to a file. While the rig runs, CUPS_SERVER points
// this process (and the `lp` it starts) at its socket. Started and stopped by process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/expected.h"
#include "support/temp_env.h"

namespace support {

class CupsdRig {
public:
    CupsdRig();
    ~CupsdRig();  // stops the daemon; the folder goes with the rig
    CupsdRig(const CupsdRig&) = delete;
    CupsdRig& operator=(const CupsdRig&) = delete;

    // Writes the configuration, starts the daemon and waits (bounded) until its socket answers.
    common::Status start();
    // SIGTERM by process id, SIGKILL after 5 s; always reaps it. Nothing when stopped.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

    // Adds an accepting raw queue whose jobs are appended to output(name).
    common::Status add_queue(const std::string& name);
    // Makes the queue refuse new jobs (cupsreject).
    common::Status reject(const std::string& name);
    // What the queue's jobs wrote so far.
    std::string output(const std::string& name) const;
    std::string output_path(const std::string& name) const;
    // Waits until the queue's output holds `bytes` bytes (looking every millisecond); false after `timeout`.
    bool wait_output(const std::string& name, std::size_t bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The scheduler's error log.
    std::string log() const;

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    ScopedEnv env_;
};

}  // namespace support
