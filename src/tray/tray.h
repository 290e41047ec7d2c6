// The tray: an indicator with a menu of thirteen entries. Four status lines (pairing, card reader,
// printers, last card or print event) that cannot be chosen; open the main window; pair or unpair; open
// the window at login; show the log; restart to update; quit. The texts are computed on the caller's
// thread and applied on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/expected.h"
#include "platform/i18n.h"
#include "shell/app.h"
#include "workstation/workstation.h"

namespace tray {

// The update service as the tray sees it: its phase ("unavailable", "idle", "checking", "downloading",
// "ready", "installing", "failed"), the version it is about and the running version.
struct UpdateStatus {
    std::string phase = "unavailable";
    std::optional<std::string> version;
    std::string current;
};

// What the tray uses of the services; the set-up step registers it as managed state. Unset fields:
// no update (the running version), quit exits with 0, restart does nothing.
struct Services {
    std::function<UpdateStatus(shell::App&)> update_status;
    std::function<void(shell::App&)> quit;
    std::function<void(shell::App&)> install_and_restart;  // runs on the runtime's pool
};

// The entries whose text or state changes later, by their place in the tray's menu. Registered by create.
struct Items {
    static constexpr std::size_t title = 0, reader = 1, printer = 2, card = 3, pairing = 6, update = 11;
};

// The texts that follow the workstation's status.
struct Lines {
    std::string title, reader, printer, card, pairing;
    std::string tooltip;  // "Dovrel · " + title
};
Lines lines(platform::i18n::Lang lang, const workstation::Status& status);

// The update item's text.
std::string update_text(platform::i18n::Lang lang, const UpdateStatus& status);

// Builds the tray and registers Items, then shows the workstation's status when one is registered.
// Main thread. The shell's error when the tray cannot be made.
common::Status create(shell::App& app);

// Any thread: the texts are computed here and posted to the main thread; nothing before create.
void show_workstation(shell::App& app, const workstation::Status& status);
void show_update(shell::App& app, const UpdateStatus& status);

// The tray's menu listener: acts on its own ids only. Main thread.
void on_event(shell::App& app, const std::string& id);

// The item actions. Main thread.
void pairing(shell::App& app);
void toggle_open_at_login(shell::App& app);
void open_log(shell::App& app);
void restart_to_update(shell::App& app);

}  // namespace tray
