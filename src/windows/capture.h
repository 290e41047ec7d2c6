// A picture of a window's web view for its page: a JPEG of the visible area as a data URL.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/expected.h"
#include "shell/app.h"

namespace windows::capture {

inline constexpr char MEDIA_TYPE[] = "image/jpeg";
// Counted from the moment the snapshot is asked for.
inline constexpr std::chrono::milliseconds TIMEOUT{10000};

using Done = std::function<void(common::Expected<std::string> data_url)>;

// Asks the shell for a snapshot of the window `label` and answers `done` exactly once, on the main
// thread, with "data:image/jpeg;base64,…" or an error text: the shell's or the snapshot's own,
// "capture timed out" when no snapshot came within `timeout`, "capture failed" when the snapshot went
// away unanswered. A snapshot that comes after the time-out is dropped. Nothing waits meanwhile.
void capture(shell::App& app, const std::string& label, Done done, std::chrono::milliseconds timeout = TIMEOUT);

}  // namespace windows::capture
