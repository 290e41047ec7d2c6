#include "bridge/page_script.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/commands.h"
#include "common/json.h"
#include "config.h"

namespace bridge {

const std::vector<std::string> FEATURES = {
    "openExternal", "openWindow", "captureWindow", "showDownload", "saveDownload", "printBlob", "workstation",
    "socialSignIn", "notifications", "badge",      "signOut",      "update",       "offlineCache"};

namespace {

// The @NAME@ placeholders are filled with JSON texts.
// `invoke` is the shell's entry; it stays inside this closure, out of the page's reach.
constexpr char SCRIPT[] = R"JS((function (invoke) {
  "use strict";
  var SITE = @SITE@, ORIGIN = @ORIGIN@, VERSION = @VERSION@, PLATFORM = @PLATFORM@, FEATURES = @FEATURES@,
      APP_PROTOCOL = @APP_PROTOCOL@;
  var freeze = Object.freeze;
  function define(name, value) {
    Object.defineProperty(window, name, { value: value, writable: false, enumerable: false, configurable: false });
  }
  function call(command) { return function () { return invoke(command); }; }
  function keyed(command, key, nullable) {
    return function (value) {
      var args = {};
      args[key] = nullable && value === undefined ? null : value;
      return invoke(command, args);
    };
  }
  function base64(bytes) {
    var data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    var text = "";
    for (var i = 0; i < data.length; i += 32768) {
      text += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
    }
    return btoa(text);
  }
  if (location.protocol === APP_PROTOCOL) {
    if (!("dovrelStart" in window)) {
      define("dovrelStart", freeze({ site: SITE, readOfflineCache: call("offline_cache_read") }));
    }
    return;
  }
  if (location.origin !== ORIGIN || "dovrelDesktop" in window) return;
  define("dovrelDesktop", freeze({
    version: VERSION,
    platform: PLATFORM,
    features: freeze(FEATURES.slice()),
    openExternal: keyed("open_external", "url"),
    openWindow: keyed("open_window", "path"),
    captureWindow: call("capture_window"),
    showDownload: keyed("show_download", "id"),
    saveDownload: function (name, bytes) {
      return invoke("save_download", {
        rawBody: base64(bytes),
        headers: { "Dovrel-Filename": encodeURIComponent(name) }
      });
    },
    workstation: call("workstation_status"),
    pairWorkstation: keyed("pair_workstation", "code"),
    workstationSignedIn: keyed("workstation_signed_in", "accessToken", true),
    notifications: call("notifications_status"),
    notificationsSignedIn: keyed("notifications_signed_in", "registration"),
    notificationsSignedOut: call("notifications_signed_out"),
    setNotificationNames: keyed("set_notification_names", "show"),
    setBadge: keyed("set_badge", "count"),
    signedOut: call("signed_out"),
    update: call("update_status"),
    installUpdate: call("install_update"),
    offlineCache: freeze({
      write: keyed("offline_cache_write", "cache"),
      wipe: keyed("offline_cache_wipe", "member", true),
      read: call("offline_cache_read")
    })
  }));
}))JS";

bool same_origin(const std::string& pattern_origin, const std::string& url_text) {
    auto url = common::url::parse(url_text);
    return url && url->origin() != "null" && url->origin() == pattern_origin;
}

}  // namespace

std::string init_script(const common::url::Url& site) {
    using nlohmann::json;
    const std::pair<const char*, json> values[] = {
        {"@SITE@", site.href()},
        {"@ORIGIN@", site.origin()},
        {"@VERSION@", config::VERSION},
        {"@PLATFORM@", config::PLATFORM},
        {"@FEATURES@", FEATURES},
        {"@APP_PROTOCOL@", std::string(shell::APP_SCHEME) + ":"},
    };
    // The placeholders stand in this order; each search starts after the text put in before it.
    std::string script = SCRIPT;
    std::size_t at = 0;
    for (const auto& [placeholder, value] : values) {
        const std::string text = common::json::dump(value);
        at = script.find(placeholder, at);
        script.replace(at, std::strlen(placeholder), text);
        at += text.size();
    }
    return script;
}

bool Capability::covers(const std::string& window, const std::string& frame_url) const {
    const bool window_covered = std::any_of(windows.begin(), windows.end(), [&](const std::string& pattern) {
        return pattern == "*" || pattern == window;
    });
    if (!window_covered) return false;
    if (shell::is_app_page(frame_url)) return local;
    for (const auto& pattern : remote_urls) {
        // "<origin>/*": every page of that origin, compared as parsed origins (never as text prefixes).
        if (pattern.size() > 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
            auto base = common::url::parse(pattern.substr(0, pattern.size() - 2));
            if (base && base->origin() != "null" && same_origin(base->origin(), frame_url)) return true;
        } else if (pattern == frame_url) {
            return true;
        }
    }
    return false;
}

Capability capability(const common::url::Url& site) {
    Capability c;
    c.identifier = "site";
    c.remote_urls = {site.origin() + "/*"};
    // The start page needs only the offline cache read, which "start" grants; it gets nothing more.
    c.local = false;
    c.windows = {"*"};
    c.permissions.push_back("core:webview:allow-print");
    for (const auto& command : COMMANDS) c.permissions.push_back(allow_permission(command.name));
    return c;
}

Capability start_capability() {
    return Capability{"start", {}, true, {"main"}, {allow_permission("offline_cache_read")}};
}

shell::PermissionGate permission_gate(std::vector<Capability> capabilities) {
    return [capabilities = std::move(capabilities)](const shell::Call& call) -> common::Status {
        // A name that is none of the nineteen has no permission, so it is refused here as well.
        if (find_command(call.command)) {
            const std::string permission = allow_permission(call.command);
            for (const auto& c : capabilities) {
                if (std::find(c.permissions.begin(), c.permissions.end(), permission) != c.permissions.end() &&
                    c.covers(call.window, call.frame_url)) {
                    return {};
                }
            }
        }
        return common::unexpected(fmt::format("Command {} not allowed by ACL", call.command));
    };
}

}  // namespace bridge
