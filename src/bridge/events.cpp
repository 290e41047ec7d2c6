/*
 * Builds a line of JavaScript that fires a DOM event and hands it to the shell, for one window or
 * for all. The update, workstation and notification senders go through announce with JSON text
 * that is already made. A download is entered in the managed registry before its event is sent, so
 * a page that answers at once with the id finds the path there.
 */
#include "bridge/events.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "common/json.h"
#include "shell/state.h"

namespace bridge {

namespace {

std::shared_ptr<Downloads> downloads(shell::App& app) {
    auto& state = app.state();
    if (auto found = state.try_get<Downloads>()) return found;
    state.manage(std::make_shared<Downloads>());  // keeps the first when two threads race here
    // Asked again instead of returning the object made above: a thread whose object was not kept
    // still gets the shared one.
    return state.try_get<Downloads>();
}

}  // namespace

std::string event_script(std::string_view topic, std::string_view detail_json) {
    // The doubled braces are fmt's escape for single ones. The detail goes in unquoted, as a
    // JavaScript expression, so it must be complete JSON.
    return fmt::format("window.dispatchEvent(new CustomEvent('dovrel-desktop:{}', {{ detail: {} }}))", topic,
                       detail_json);
}

void announce(shell::App& app, std::string_view topic, std::string_view detail_json) {
    app.eval_all(event_script(topic, detail_json));
}

void announce_update(shell::App& app, std::string_view status_json) { announce(app, "update", status_json); }

void announce_workstation(shell::App& app, std::string_view status_json) {
    announce(app, "workstation", status_json);
}

void announce_notifications(shell::App& app, std::string_view status_json) {
    announce(app, "notifications", status_json);
}

std::uint32_t announce_download(shell::App& app, const std::string& label, std::string path) {
    const std::uint32_t id = DOWNLOAD_COUNTER.fetch_add(1);
    // The JSON writer turns bytes that are not UTF-8 into U+FFFD and leaves other letters as they are.
    std::string name = std::filesystem::path(path).filename().string();
    {
        // The lock covers the map entry alone and is released at the end of this block, before the
        // shell is called.
        auto registry = downloads(app);
        std::lock_guard lock(registry->mutex);
        registry->paths[id] = std::move(path);
    }
    app.eval(label, event_script("download", common::json::dump({{"id", id}, {"name", std::move(name)}})));
    return id;
}

}  // namespace bridge
