// What a desktop offers the app on the session bus, for the gui tests: a tray host's watcher
// (org.kde.StatusNotifierWatcher, which only records the registration) and a file manager
// (org.freedesktop.FileManager1, which records ShowItems), served on a thread of their own; and readers
// of what the app exports: its menu bar (org.gtk.Menus, org.gtk.Actions) and its tray's menu
// (com.canonical.dbusmenu).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support::desktop {

using namespace std::chrono_literals;

// Serves the watcher and the file manager on the session bus until destroyed, and records the launcher
// entries' badge counts (com.canonical.Unity.LauncherEntry "Update", its "count").
class Desktop {
public:
    Desktop();  // returns once both names are owned
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    struct Registration {
        std::string sender;   // the unique name of the registering connection
        std::string service;  // what it passed: a bus name or an object path
    };
    // Waits for the first registration of a status notifier item.
    std::optional<Registration> wait_registration(std::chrono::milliseconds timeout = 15s);
    // Waits until ShowItems was called `count` times; returns every call's URI list.
    std::vector<std::vector<std::string>> wait_show_items(size_t count, std::chrono::milliseconds timeout = 10s);
    // Waits until `count` badge counts came; returns every one, in order.
    std::vector<std::int64_t> wait_badges(size_t count, std::chrono::milliseconds timeout = 10s);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One menu item as read over the bus: {"label","action","target","accel"} (those present) and, for a
// submenu, "submenu": [items]; a section boundary is {"separator":true} (not before the first section).
using Json = nlohmann::json;

// The menu bar that the GtkApplication `bus_name` exports at `object_path` + "/menus/menubar".
Json read_menubar(const std::string& bus_name, const std::string& object_path);
// org.gtk.Actions.Activate on the application object; `target` empty: no parameter.
bool activate_action(const std::string& bus_name, const std::string& object_path, const std::string& action,
                     const std::optional<std::string>& target);
// The state of an application action as JSON (a string or a boolean); none when it has no state.
std::optional<Json> action_state(const std::string& bus_name, const std::string& object_path,
                                 const std::string& action);

// The process id of the connection that owns `bus_name` now; none when nobody owns it.
std::optional<unsigned> name_owner_pid(const std::string& bus_name);

// A status notifier item's property (string kind) read over the bus.
std::optional<std::string> item_property(const std::string& bus_name, const std::string& item_path,
                                         const std::string& property);
// The dbusmenu layout below the root: [{"id":n, "label":..., "enabled":bool, "type":..., "toggle-state":n}].
Json read_tray_menu(const std::string& bus_name, const std::string& menu_path);
// Sends the "clicked" event for item `id`.
bool click_tray_item(const std::string& bus_name, const std::string& menu_path, int id);

}  // namespace support::desktop
