// The number on the app's launcher entry (the unread count), shown while the window "main" exists.
#pragma once

#include <cstdint>

#include "shell/app.h"

namespace windows::badge {

// Shows `count` on the launcher entry, or clears it for 0; nothing when there is no window "main".
// Any thread: the change is made on the main thread.
void set(shell::App& app, std::uint32_t count);

}  // namespace windows::badge
