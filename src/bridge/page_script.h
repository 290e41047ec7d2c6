// The page objects and who may call the commands behind them.
//
// The page script runs at the start of every document of a window's main frame (never in frames inside
// a page) and defines `dovrelDesktop` on pages of the site's origin and `dovrelStart` on the app's own
// start page: frozen objects on non-writable, non-configurable, non-enumerable window properties.
#pragma once

#include <string>
#include <vector>

#include "common/url.h"
#include "shell/app.h"

namespace bridge {

// The 13 feature names of dovrelDesktop.features, in order.
extern const std::vector<std::string> FEATURES;

// A JS expression evaluating to a function of the shell's page-side invoke entry (shell::App::set_page_script).
std::string init_script(const common::url::Url& site);

// A grant: the pages and windows it covers and the permissions it holds.
struct Capability {
    std::string identifier;
    std::vector<std::string> remote_urls;  // URL patterns; "<origin>/*" covers every page of that origin
    bool local = false;                    // the app's own pages
    std::vector<std::string> windows;      // window labels; "*" is every window
    std::vector<std::string> permissions;

    bool covers(const std::string& window, const std::string& frame_url) const;
};

// "site": every page of the site's origin, in every window, may call all nineteen commands (and print).
Capability capability(const common::url::Url& site);
// "start": the start page in the window "main" may read the offline cache.
Capability start_capability();

// The permission check of every call: it passes when a capability that covers the calling window and
// page holds the command's "allow-" permission; otherwise "Command {} not allowed by ACL".
shell::PermissionGate permission_gate(std::vector<Capability> capabilities);

}  // namespace bridge
