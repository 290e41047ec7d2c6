// Size, position and maximized state of the main window from one run to the next, in ".window-state.json"
// beside the settings file. Only the window labelled "main" is kept; its visibility never is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "shell/app.h"

namespace app::window_state {

// The filter: true for the label "main" alone (whole label, case-sensitive).
bool keeps(std::string_view label);

// ".window-state.json" in the settings file's folder.
std::string file();

// The saved geometry of `label` in the file at `path`; none when absent, unreadable or not sensible.
std::optional<shell::Geometry> load(const std::string& path, const std::string& label);

// Records `geometry` for `label` in the file at `path` (other labels' entries kept), replacing the file safely
// (through a link, the file it names).
common::Status save(const std::string& path, const std::string& label, const shell::Geometry& geometry);

}  // namespace app::window_state
