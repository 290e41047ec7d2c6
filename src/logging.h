// The process-wide log. Every module logs through these functions; start-up installs the file logger.
// Lines at Info and above are kept; Debug and Trace never produce a line. Never log a secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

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

}  // namespace logging
