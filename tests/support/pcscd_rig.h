// A private pcscd for tests: `pcscd -f` with vsmartcard-vpcd as its only reader driver (readers
// "Virtual PCD 00 00" and "Virtual PCD 00 01" listening for virtual cards on `port` and `port` + 1), handed
// its client socket in a private folder the way systemd's socket activation does, so it never touches a
// system pcscd's socket. This process's PC/SC clients are pointed at it (PCSCLITE_CSOCK_NAME, which
// pcsc-lite reads once per process: every rig of one process uses the same socket path). The daemon is
// started and stopped by its process id; stop and start again to test a service restart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/expected.h"

namespace support {

inline constexpr uint16_t VPCD_PORT = 35963;
inline const std::string VIRTUAL_READER_0 = "Virtual PCD 00 00";
inline const std::string VIRTUAL_READER_1 = "Virtual PCD 00 01";

// A loopback port whose next one is free too (the two virtual readers' ports), so that a rig run beside
// another one on this machine (another test's, a second test run's, a demo's) keeps its
// readers to itself. VPCD_PORT when none is found.
uint16_t free_reader_ports();

class PcscdRig {
public:
    explicit PcscdRig(uint16_t port = free_reader_ports());
    ~PcscdRig();  // stops the daemon and removes the folder
    PcscdRig(const PcscdRig&) = delete;
    PcscdRig& operator=(const PcscdRig&) = delete;

    // Starts the daemon and waits until it is ready (bounded). An error when it is already running or
    // does not come up.
    common::Status start();
    // SIGTERM by process id, SIGKILL if it has not ended within 5 s; always reaps it. Nothing when stopped.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The port of reader slot 0 or 1.
    uint16_t port(int slot = 0) const { return static_cast<uint16_t>(port_ + slot); }
    // The daemon's own log (standard output and error).
    std::string log() const;

private:
    uint16_t port_;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace support
