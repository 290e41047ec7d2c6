#include "app/handlers.h"

#include <mutex>

#include "windows/windows.h"

namespace app::handlers {
namespace {

std::mutex hooks_mutex;
MenuHooks menu_hooks;

MenuHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return menu_hooks;
}

void refresh_window_list(shell::App& app) {
    if (auto hooks = current_hooks(); hooks.refresh_window_list) hooks.refresh_window_list(app);
}

}  // namespace

void set_menu_hooks(MenuHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    menu_hooks = std::move(hooks);
}

bool on_window_event(shell::App& app, const std::string& label, shell::WindowEvent event) {
    switch (event) {
        case shell::WindowEvent::CloseRequested:
            if (label != "main") return false;
            app.hide_window(label);
            return true;
        case shell::WindowEvent::Destroyed:
        case shell::WindowEvent::FocusGained:
        case shell::WindowEvent::FocusLost:
            refresh_window_list(app);
            return false;
    }
    return false;
}

void on_second_launch(shell::App& app) { windows::show_main(app); }

void on_menu_event(shell::App& app, const std::string& id) {
    if (auto hooks = current_hooks(); hooks.on_event) hooks.on_event(app, id);
}

void on_notification_action(const std::string& action, std::optional<std::int32_t> id,
                            const std::function<void(std::int32_t)>& clicked) {
    if (action == "tap" && id && clicked) clicked(*id);
}

shell::Listeners listeners(shell::App& app) {
    shell::Listeners l;
    l.window = [&app](const std::string& label, shell::WindowEvent event) {
        return on_window_event(app, label, event);
    };
    l.second_launch = [&app] { on_second_launch(app); };
    return l;
}

}  // namespace app::handlers
