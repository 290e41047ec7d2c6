// Start at login: an XDG autostart entry that starts this executable with "--autostart", and telling
// whether this process was started that way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace app::autostart {

inline constexpr char FLAG[] = "--autostart";

// True when one of the arguments (the program's path included) is exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);
// The same for this process's command line.
bool started_at_login();

// The entry's path: $XDG_CONFIG_HOME/autostart/be.dovrel.desktop.desktop (~/.config/autostart);
// empty when there is neither XDG_CONFIG_HOME nor a home folder.
std::string entry_path();

// The entry's text for an executable, or an error when the path cannot be written as a command.
common::Expected<std::string> entry_text(const std::string& executable);

// Writes the entry for the running executable, replacing an earlier one. Errors: "start at login is not
// supported here", "app path doesn't exist: {}", "app path is not absolute: {}", "Failed to find home
// directory", or the system's error text.
common::Status enable();
// The same for a given executable path.
common::Status enable_for(const std::string& executable);

// An argument of a desktop entry's Exec key, quoted so that no character of it (blanks, quotes, "$",
// "%", backslashes, ...) can change the command.
std::string quote_exec_argument(std::string_view argument);

}  // namespace app::autostart
