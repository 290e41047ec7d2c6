// Stand-ins for the services that the set-up step builds and starts until each one's own module exists:
// they do what start-up needs of them (their construction, its log line, their start) and nothing more.
// Each is replaced by the real service, in setup.cpp, when that lands.
#pragma once

#include <memory>
#include <string>

#include "common/expected.h"
#include "shell/app.h"

namespace app::standin {

// The tray: nothing to show yet.
common::Status create_tray(shell::App& app);

}  // namespace app::setup::standin
