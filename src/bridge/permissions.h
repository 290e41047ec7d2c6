// Which page may call which native command. The program's manifest ("__app-acl__") defines an "allow-"
// and a "deny-" permission for each of the nineteen page commands; capabilities grant permissions to
// pages (by origin, or the app's own pages) in windows (by label). Nothing is granted until the set-up
// step adds the capabilities "site" and "start"; a call that no grant allows is refused before any
// command code runs.
//
// The check is fail-closed: it uses the calling frame's address as the shell reports it (for a page's print,
// the origin of the calling document, which an about:blank or srcdoc frame inherits), and an address whose
// origin is opaque ("null": data:, about:, file:, a sandbox) or any other origin than the site's matches no
// remote grant.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.h"
#include "common/expected.h"
#include "common/url.h"

namespace bridge::permissions {

inline constexpr char APP_MANIFEST[] = "__app-acl__";
// The manifest of the shell's web-view commands; only its print permission (shell::PRINT_COMMAND, a page's
// window.print()) is ever granted.
inline constexpr char WEBVIEW_MANIFEST[] = "core:webview";

// The names of the nineteen page commands (commands.h), in manifest order: byte order.
inline constexpr std::array<std::string_view, bridge::COMMANDS.size()> COMMANDS = [] {
    std::array<std::string_view, bridge::COMMANDS.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = bridge::COMMANDS[i].name;
    std::sort(names.begin(), names.end());
    return names;
}();

// "allow-" or "deny-" and the command with each "_" turned into "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::vector<std::string>> scope_allow;
    std::optional<std::vector<std::string>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct Manifest {
    std::optional<std::string> default_permission_set;
    std::map<std::string, Permission> permissions;  // by identifier, in byte order
    std::map<std::string, std::vector<std::string>> permission_sets;
    std::optional<std::string> global_scope_schema;
};

// The manifests by key: the program's ("__app-acl__", 38 permissions) and the shell's web-view one.
const std::map<std::string, Manifest>& manifests();

// A grant record: the pages and windows it covers and the permissions it grants. A permission named
// with a colon ("core:webview:allow-print") is one of a shell manifest, the part before the last colon
// being the manifest's key.
struct Capability {
    std::string identifier;
    bool local = false;                    // covers the app's own pages (served under the app-page scheme)
    std::vector<std::string> remote_urls;  // patterns: an origin followed by "/*"
    std::vector<std::string> windows;      // labels; "*" covers every window
    std::vector<std::string> permissions;
};

// "site": every page of the site's origin, in every window, may print and call the nineteen commands.
// The app's own pages are not covered.
Capability site_capability(const common::url::Url& site);
// "start": the app's own pages, in the window "main", may call `offline_cache_read` alone.
Capability start_capability();

class Authority {
public:
    // Adds the grants of a capability; refused when it names a permission that no manifest holds.
    common::Status add(const Capability& capability);

    // Success when a granted "allow-" permission of the command covers the window and the frame, and no
    // granted "deny-" permission does; else "Command {} not allowed by ACL" with the command as sent.
    common::Status check(std::string_view command, std::string_view window, std::string_view frame_url) const;

private:
    struct Grant {
        std::string command;
        bool allow = true;
        bool local = false;
        std::vector<std::string> origins;
        std::vector<std::string> windows;
    };
    mutable std::mutex mutex_;
    std::vector<Grant> grants_;
};

}  // namespace bridge::permissions
