// The GTK 3 / WebKitGTK 4.1 implementation of shell::App: a GtkApplication (single instance on the session
// bus, deep links through "open", a second launch through "activate"), its windows with web views, the
// app-page scheme, the main-thread queue and the command wire's UI-process half.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell {

struct ShellOptions {
    std::string app_id;         // GApplication id and D-Bus name
    std::string program_name;   // g_set_prgname
    std::string application_name;  // g_set_application_name: the name people see
    // The scheme of the app's deep links: of the command line's arguments only links of it are passed on
    // (to the first instance's open_urls); every other argument is dropped unread.
    std::string link_scheme;
    // The icon of every window: `icon_size` x `icon_size` pixels, RGBA, rows from the top; none when empty.
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
    std::string webext_dir;     // folder of the web-process extension
    // The web view's data and cache folders, private to the user (cookies in <data>/cookies.sqlite); with
    // no data folder, nothing of the web view is kept on disk.
    std::string web_data_dir;
    std::string web_cache_dir;
    bool spell_checking = true;  // check spelling while typing
    // The pages' preferred languages (navigator.language, Accept-Language), most wanted first; empty
    // leaves WebKit's own.
    std::vector<std::string> languages;
    std::string icon_theme_path;  // an extra icon folder for the tray (a run from the build tree); may be empty
    // Window position and size persistence: windows whose label passes `keeps` get their saved geometry
    // when built, and have it saved when a close is requested and when the app ends (visibility never).
    struct WindowState {
        std::function<bool(const std::string& label)> keeps;
        std::function<std::optional<Geometry>(const std::string& label)> load;
        std::function<void(const std::string& label, const Geometry&)> save;
    } window_state;
};

// Runs when the event loop starts, once, in the first instance only. An error ends the process (101).
using SetupStep = std::function<common::Status(App&)>;

class GtkShell : public App {
public:
    static std::unique_ptr<GtkShell> create(const ShellOptions& options);
    // Starts GTK on the display (names the program and gives windows their icon first); GTK's error when
    // it cannot start, as without a display. `run` calls it when it was not called before.
    virtual common::Status start_gtk() = 0;
    // Hands the main thread to GTK until the app quits; returns the exit code. A second instance forwards its
    // launch (and its links) to the first and returns 0 without running `setup`.
    virtual int run(int argc, char** argv, SetupStep setup) = 0;
};

}  // namespace shell
