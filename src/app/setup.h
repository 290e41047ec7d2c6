// The set-up step: runs once on the main thread when the event loop starts. It grants the pages their
// permissions, listens for deep links, builds the services (workstation, offline cache, notifications,
// updates) and registers them as managed state, makes the tray, starts the services and opens the main
// window on the start page. A failure stops the program (status 101).
#pragma once

#include <memory>

#include "common/expected.h"
#include "common/url.h"
#include "bridge/permissions.h"
#include "shell/app.h"

namespace app::setup {

struct Inputs {
    common::url::Url site;
    bool auto_pair = true;
    bool show_window = true;
};

// Returns the error of a step that hands it back to the shell (permissions, menu, tray, main window); the
// address and service failures stop the process here with their own message.
common::Status run(shell::App& app, const Inputs& inputs, bridge::permissions::Authority& authority);

}  // namespace app::setup
