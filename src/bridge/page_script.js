// The page script: a function of the shell's page-side invoke entry (shell::App::set_page_script), run at the
// start of every document of a window's main frame. `invoke` stays inside this closure, out of the page's reach.
// The __NAME__ placeholders are filled with JSON texts by bridge::init_script. Every method that calls a command
// is one row of the command table (src/bridge/commands.h); a unit test holds the two together.
/* global __SITE__, __ORIGIN__, __VERSION__, __PLATFORM__, __FEATURES__, __APP_PROTOCOL__ */
(function (invoke) {
  "use strict";
  var SITE = __SITE__, ORIGIN = __ORIGIN__, VERSION = __VERSION__, PLATFORM = __PLATFORM__, FEATURES = __FEATURES__,
      APP_PROTOCOL = __APP_PROTOCOL__;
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
  // The bytes of an ArrayBuffer or of any view on one (typed arrays, DataView), as they lie in memory;
  // null for anything else, which is never re-packed into bytes.
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }
  // A command of a file's name and bytes: the bytes go as the raw body (beside the arguments, never as
  // text), the name URI-component encoded in the "Dovrel-Filename" header. Bad input rejects the promise;
  // nothing throws.
  function raw(command) {
    return function (name, bytes) {
      var data = bytesOf(bytes);
      if (!data) return Promise.reject(new Error("expected the file's bytes"));
      var encoded;
      try {
        encoded = encodeURIComponent(name);  // a lone surrogate throws
      } catch (e) {
        return Promise.reject(e);
      }
      return invoke(command, { headers: { "Dovrel-Filename": encoded } }, data);
    };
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
    saveDownload: raw("save_download"),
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
})
