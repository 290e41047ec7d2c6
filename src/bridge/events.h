// DOM events that tell the pages of native changes: "dovrel-desktop:" plus a topic, a CustomEvent on the
// page's window whose detail is a JSON value. Senders take no lock of their own and may be called from
// any thread; the shell carries every evaluation to the main thread and ignores its failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace bridge {

// The script that dispatches the event `topic` ("update", "workstation", ...) with `detail_json`.
std::string event_script(std::string_view topic, std::string_view detail_json);

// To every window the shell has at this moment (a window opened later gets nothing).
void announce(shell::App& app, std::string_view topic, std::string_view detail_json);
void announce_update(shell::App& app, std::string_view status_json);
void announce_workstation(shell::App& app, std::string_view status_json);
void announce_notifications(shell::App& app, std::string_view status_json);

// The saved or finished downloads of this run, by download id: managed state.
struct Downloads {
    std::mutex mutex;
    std::map<std::uint32_t, std::string> paths;
};

// Ids of announced downloads: 1, 2, ... never reused within a run.
inline std::atomic<std::uint32_t> DOWNLOAD_COUNTER{1};

// Registers `path` under the next download id, then sends {"id","name"} to the window `label` only.
// Returns the id.
std::uint32_t announce_download(shell::App& app, const std::string& label, std::string path);

}  // namespace bridge
