// Captures the log for a test: the standard error (where every log line also goes) is sent into a private
// file while the capture lives, and the lines written so far can be read or waited for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace support {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();  // gives the standard error back
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since the capture began (or since `clear`).
    std::string text() const;
    // How many times `needle` occurs in the text.
    size_t count(std::string_view needle) const;
    // Waits until the text holds `needle` `times` times; false after `timeout`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout, size_t times = 1) const;
    // Forgets what was written so far.
    void clear();

private:
    std::string path_;
    int saved_ = -1;
    size_t offset_ = 0;
};

}  // namespace support
