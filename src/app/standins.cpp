/*
 * Provides a tray step that succeeds without touching the app.
 */
#include "app/standins.h"

#include "common/config.h"
#include "platform/logging.h"

namespace app::standin {

common::Status create_tray(shell::App&) { return {}; }

}  // namespace app::setup::standin
