// The application menu: File, Edit, View, Window and Help in the interface language, shown in every window.
// The program's own items (new window, print, reload, back, forward, zoom, help, quit) act on the focused
// window or the app; the standard ones (close, minimize, editing, full screen, about) are the shell's own.
// The end of the Window menu lists the open windows, rebuilt from scratch whenever they may have changed.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/expected.h"
#include "shell/app.h"

namespace menu {

// What the menu uses of the update service; the set-up step registers it as managed state. Without it,
// quit ends the app with 0.
struct Services {
    std::function<void(shell::App&)> quit;  // installs a waiting update, then ends the app with 0
};

// The menu bar in the language of the managed platform::i18n::Lang (English without one). Registers
// WindowList with an empty list.
common::Expected<std::vector<shell::Menu>> build(shell::App& app);

// Appends a separator and the Spelling submenu to the installed Edit menu, found by its title. Main thread
// only (elsewhere it does nothing); logs "spelling menu: no Edit menu" when there is none.
void add_spelling_menu(shell::App& app);

// A menu event's item id, application menu and tray alike. Main thread.
void on_event(shell::App& app, const std::string& id);

// What zoom in adds to the focused window's zoom factor, and zoom out takes from it.
inline constexpr double ZOOM_STEP = 0.1;

// The window list of the Window menu: the entries shown now, changed only on the main thread.
struct WindowList {
    std::mutex mutex;
    std::vector<shell::WindowListEntry> items;
};

// Posts a rebuild of the window list to the main thread. Any thread; nothing is merged.
void refresh_window_list(shell::App& app);
// Rebuilds the window list from the app's windows (hidden ones too). Main thread; nothing without WindowList.
void rebuild_window_list(shell::App& app);

// The order of the list: "main" first, then the other labels in ascending byte order.
std::vector<std::string> window_order(std::vector<std::string> labels);

}  // namespace menu
