/*
 * Points file descriptor 2 at a temporary file and reads that file back whenever the text is asked
 * for, so output that bypasses `stderr`'s own buffer is caught as well.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temp_env.h"

namespace support {

LogCapture::LogCapture() {
    char name[] = "/tmp/dovrel-log.XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // Text buffered before the capture has to leave through the old descriptor.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (fd >= 0) {
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
}

LogCapture::~LogCapture() {
    fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    unlink(path_.c_str());
}

std::string LogCapture::text() const {
    const std::string all = read_file(path_);
    return offset_ < all.size() ? all.substr(offset_) : std::string();
}

size_t LogCapture::count(std::string_view needle) const {
    const std::string all = text();
    size_t n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa".
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout, size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(needle) < times) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The file is kept whole and only the reading position moves, so the writer's descriptor is
// undisturbed.
void LogCapture::clear() { offset_ = read_file(path_).size(); }

}  // namespace support
