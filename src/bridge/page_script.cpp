#include "bridge/page_script.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/config.h"
#include "shell/app.h"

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

}  // namespace

std::string init_script(const common::url::Url& site) {
    using nlohmann::json;
    const std::pair<const char*, json> values[] = {
        {"@SITE@", site.href()},
        {"@ORIGIN@", site.origin()},
        {"@VERSION@", common::config::VERSION},
        {"@PLATFORM@", common::config::PLATFORM},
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

}  // namespace bridge
