/*
 * Turns the command list into named permissions, the permissions named by a capability into
 * grants, and answers each call from those grants. The manifests are built once, on first use;
 * Authority::add looks names up in them and stores one grant per command, and Authority::check
 * compares the calling page and window with what is stored. Grants sit behind a mutex, so the two
 * may run on different threads. Until add has stored a grant, check refuses every call.
 */
#include "bridge/permissions.h"

#include <fmt/format.h>

#include "shell/app.h"

namespace bridge::permissions {
namespace {

std::string kebab(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

std::map<std::string, Manifest> build_manifests() {
    std::map<std::string, Manifest> all;
    Manifest& app = all[APP_MANIFEST];
    for (auto command : COMMANDS) {
        Permission allow{allow_permission(command)};
        allow.commands_allowed = {std::string(command)};
        app.permissions.emplace(allow.identifier, allow);
        Permission deny{deny_permission(command)};
        deny.commands_denied = {std::string(command)};
        app.permissions.emplace(deny.identifier, deny);
    }
    Manifest& webview = all[WEBVIEW_MANIFEST];
    Permission print{"allow-print"};
    print.commands_allowed = {shell::PRINT_COMMAND};
    webview.permissions.emplace(print.identifier, print);
    Permission no_print{"deny-print"};
    no_print.commands_denied = {shell::PRINT_COMMAND};
    webview.permissions.emplace(no_print.identifier, no_print);
    return all;
}

// A name without a colon is looked up in the program's own manifest. The pointer leads into the
// static map, which is const once built, so it stays usable after the return; null means that the
// manifest or the permission is unknown.
const Permission* find_permission(const std::string& name) {
    auto colon = name.rfind(':');
    std::string manifest = colon == std::string::npos ? std::string(APP_MANIFEST) : name.substr(0, colon);
    std::string id = colon == std::string::npos ? name : name.substr(colon + 1);
    auto m = manifests().find(manifest);
    if (m == manifests().end()) return nullptr;
    auto p = m->second.permissions.find(id);
    return p == m->second.permissions.end() ? nullptr : &p->second;
}

}  // namespace

// For example, "offline_cache_read" gives "allow-offline-cache-read". The manifest builder and the
// capabilities both take their names from here, which keeps the lookup in Authority::add in step
// with them.
std::string allow_permission(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_permission(std::string_view command) { return "deny-" + kebab(command); }

const std::map<std::string, Manifest>& manifests() {
    // C++ lets one thread build a local static while others wait, so readers need no lock.
    static const std::map<std::string, Manifest> all = build_manifests();
    return all;
}

Capability site_capability(const common::url::Url& site) {
    Capability c;
    c.identifier = "site";
    c.local = false;
    // This ending is the one pattern form that Authority::add accepts.
    c.remote_urls = {site.origin() + "/*"};
    c.windows = {"*"};
    c.permissions = {"core:webview:allow-print"};
    for (const auto& command : bridge::COMMANDS) c.permissions.push_back(allow_permission(command.name));
    return c;
}

Capability start_capability() {
    Capability c;
    c.identifier = "start";
    c.local = true;
    c.windows = {"main"};
    for (const auto& command : bridge::COMMANDS) {
        // What the start page may call follows from the command table: a command marked for both
        // kinds of page is granted here without further change.
        if (command.pages == Pages::SiteAndStart) c.permissions.push_back(allow_permission(command.name));
    }
    return c;
}

common::Status Authority::add(const Capability& capability) {
    // Grants are gathered here and stored only after every pattern and name has been accepted, so
    // a refused capability leaves nothing half added.
    std::vector<Grant> added;
    std::vector<std::string> origins;
    for (const auto& pattern : capability.remote_urls) {
        // Only "<origin>/*" patterns are used; an opaque origin ("null") can never be granted anything.
        if (pattern.size() < 2 || pattern.compare(pattern.size() - 2, 2, "/*") != 0) {
            return common::unexpected(fmt::format("unsupported URL pattern {} in capability {}", pattern,
                                                  capability.identifier));
        }
        std::string origin = pattern.substr(0, pattern.size() - 2);
        if (origin != "null") origins.push_back(origin);
    }
    for (const auto& name : capability.permissions) {
        const Permission* p = find_permission(name);
        if (!p) return common::unexpected(fmt::format("Permission {} not found", name));
        for (const auto& cmd : p->commands_allowed) added.push_back({cmd, true, capability.local, origins, capability.windows});
        for (const auto& cmd : p->commands_denied) added.push_back({cmd, false, capability.local, origins, capability.windows});
    }
    std::lock_guard lock(mutex_);
    grants_.insert(grants_.end(), added.begin(), added.end());
    return {};
}

common::Status Authority::check(std::string_view command, std::string_view window, std::string_view frame_url) const {
    bool local = shell::is_app_page(frame_url);
    std::string origin;
    if (!local) {
        auto url = common::url::parse(frame_url);
        if (url) origin = url->origin();
        // Empty now stands for an address that does not parse as well as for an opaque one, and
        // covers matches neither to a grant.
        if (origin == "null") origin.clear();
    }
    auto covers = [&](const Grant& g) {
        // An app page is judged by the grant's local flag alone, any other page by its origin
        // alone.
        bool page = local ? g.local : (!origin.empty() && std::find(g.origins.begin(), g.origins.end(), origin) != g.origins.end());
        if (!page) return false;
        for (const auto& w : g.windows) {
            if (w == "*" || w == window) return true;
        }
        return false;
    };
    bool allowed = false;
    {
        std::lock_guard lock(mutex_);
        // The loop goes on after an allow has matched, because a deny further down must still win;
        // the order in which capabilities were added therefore does not matter.
        for (const auto& g : grants_) {
            if (g.command != command || !covers(g)) continue;
            if (!g.allow) return common::unexpected(fmt::format("Command {} not allowed by ACL", command));
            allowed = true;
        }
    }
    if (!allowed) return common::unexpected(fmt::format("Command {} not allowed by ACL", command));
    return {};
}

}  // namespace bridge::permissions
