/*
 * Routes shell events to the windows and menu modules, keeping no state of its own. listeners
 * wraps the window and second-launch handlers for the shell, while the menu and notification
 * handlers are called directly.
 */
#include "app/handlers.h"

#include "menu/menu.h"
#include "windows/windows.h"

namespace app::handlers {

bool on_window_event(shell::App& app, const std::string& label, shell::WindowEvent event) {
    switch (event) {
        case shell::WindowEvent::CloseRequested:
            // Returning false lets other windows close; their later Destroyed event then refreshes
            // the window list.
            if (label != "main") return false;
            app.hide_window(label);
            return true;
        case shell::WindowEvent::Destroyed:
        case shell::WindowEvent::FocusGained:
        case shell::WindowEvent::FocusLost:
            menu::refresh_window_list(app);
            return false;
    }
    return false;
}

void on_second_launch(shell::App& app) { windows::show_main(app); }

void on_menu_event(shell::App& app, const std::string& id) { menu::on_event(app, id); }

void on_notification_action(const std::string& action, std::optional<std::int32_t> id,
                            const std::function<void(std::int32_t)>& clicked) {
    if (action == "tap" && id && clicked) clicked(*id);
}

shell::Listeners listeners(shell::App& app) {
    shell::Listeners l;
    // The closures hold app by reference, so it must outlive the returned listeners.
    l.window = [&app](const std::string& label, shell::WindowEvent event) {
        return on_window_event(app, label, event);
    };
    l.second_launch = [&app] { on_second_launch(app); };
    return l;
}

}  // namespace app::handlers
