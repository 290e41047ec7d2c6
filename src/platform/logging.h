// The process-wide log. Every module logs through these functions; start-up installs the file logger.
// Lines at Info and above are kept; Debug and Trace never produce a line. Never log a secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

// Logs one record; never fails towards its caller. Before the file logger is installed, lines go to
// the standard error only.
void log(Level level, std::string_view message);

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

// An address as it may be logged: scheme, host, port and path only, never a user name, password, query
// or fragment; a data: address becomes its media type and size ("data:image/png (1204 bytes)"), a text
// that is not an address "(not a URL, N bytes)".
std::string redact_url(std::string_view url);

// An address that must appear as written (an API base): the text itself when it carries no user name,
// password, query or fragment, else `redact_url` of it.
std::string redact_url_if_needed(std::string_view url);

// Waits until no line is being written (every line is in the file once `log` returns). Call before
// the process replaces itself.
void flush();

// A line keeps at most this many bytes of its message; a longer one is cut (at a character's start) and
// ends with " [N bytes left out]", so one call with a huge argument cannot flood the log.
inline constexpr std::size_t MAX_MESSAGE = 4096;

// The log file grows past this many bytes before the next line rotates it.
inline constexpr std::uint64_t ROTATE_AT = 1048576;

// The log file: dovrel.log in the app's state folder ($XDG_STATE_HOME/Dovrel, ~/.local/state/Dovrel),
// or in the private per-user folder when there is no home folder. Creates nothing.
std::string log_file();

// The path of rotated generation `n`: the path's text with "." and n appended ("dovrel.log.1").
std::string rotated(const std::string& path, std::uint64_t n);

// One log line: UTC time to the second with "Z", the level name in five columns, the message, a line
// feed ("2026-12-14T19:22:52Z INFO  message\n"). Empty for Debug and Trace.
std::string format_line(Level level, std::chrono::system_clock::time_point when, std::string_view message);

// Appends lines to a file (and, with `echo`, to the standard error), rotating the file before a line
// once it exceeds the threshold and keeping two older generations; through a link at the path, the file
// it names is written and rotated, in its own folder, and the link stays. Swallows every error of its own:
// while the file cannot be opened the lines still reach the standard error, and each line tries again.
class FileLogger {
public:
    FileLogger(std::string path, bool echo, std::uint64_t rotate_at = ROTATE_AT);
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Makes a logger on `path` the process's logger. A second installation changes nothing.
    static void install(std::string path, bool echo);

    bool enabled(Level level) const;
    void log(Level level, std::string_view message);
    void flush();
    const std::string& path() const { return path_; }

private:
    bool open_locked();

    std::string path_;
    std::string file_;  // the file open for the lines: the path, or the file a link at the path names
    bool echo_;
    std::uint64_t rotate_at_;
    std::mutex mutex_;  // the log file lock: always the innermost lock
    int fd_ = -1;
};

}  // namespace platform::logging
