// The shell's event handlers: closing "main" only hides it, a second launch (or the launcher) shows it,
// the Window menu's list follows destroyed and focused windows, every menu click reaches the menu module,
// and a click on a system notification opens its page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/app.h"

namespace app::handlers {

// The window-event handler. Returns true when it refuses a close request (the main window's).
bool on_window_event(shell::App& app, const std::string& label, shell::WindowEvent event);

// The single-instance callback: the app was started again (any arguments). Shows the main window.
void on_second_launch(shell::App& app);

// The menu-event handler: hands the item's id to the menu module.
void on_menu_event(shell::App& app, const std::string& id);

// The notification-click handler: `clicked` runs for the action "tap" (libnotify's "default") when the
// notification carries its id.
void on_notification_action(const std::string& action, std::optional<std::int32_t> id,
                            const std::function<void(std::int32_t)>& clicked);

// The app-wide listeners of the handlers above (the set-up step adds the deep-link listener).
shell::Listeners listeners(shell::App& app);

}  // namespace app::handlers
