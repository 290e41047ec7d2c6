#include "windows/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bridge/downloads.h"
#include "bridge/events.h"
#include "common/text.h"
#include "platform/logging.h"
#include "shell/state.h"

namespace windows {

namespace {

std::shared_ptr<PendingDownloads> pending(shell::App& app) {
    auto& state = app.state();
    if (auto found = state.try_get<PendingDownloads>()) return found;
    state.manage(std::make_shared<PendingDownloads>());
    return state.try_get<PendingDownloads>();
}

}  // namespace

std::string debug_path(const std::optional<std::string>& path) {
    if (!path) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *path) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\")";
}

std::string download_name(std::string_view suggested) {
    const std::string cleaned = bridge::clean_file_name(suggested);
    // Dots at its start would make it a hidden file the user never sees in the folder.
    std::string_view name = cleaned;
    while (!name.empty() && name.front() == '.') name = common::text::trim(name.substr(1));
    return name.empty() ? DEFAULT_NAME : std::string(name);
}

std::optional<std::string> on_download(shell::App& app, const std::string& label, const shell::DownloadStarted& event) {
    const std::string url = platform::logging::redact_url(event.url);
    const std::string name = download_name(event.suggested_name);
    auto folder = bridge::downloads_folder();
    if (!folder) {
        platform::logging::info("download refused: {} (no Downloads folder)", url);
        return std::nullopt;
    }
    // The empty file holds the name until the web view writes over it.
    auto file = bridge::create_unique(*folder, name);
    if (!file) {
        platform::logging::info("download refused: {} ({})", url, file.error());
        return std::nullopt;
    }
    std::string path = file->path();
    platform::logging::info("download requested: {} -> {}", url, path);
    auto registry = pending(app);
    std::lock_guard lock(registry->mutex);
    registry->paths[event.id] = path;
    return path;
}

void on_download(shell::App& app, const std::string& label, const shell::DownloadEnded& event) {
    std::optional<std::string> remembered;
    {
        auto registry = pending(app);
        std::lock_guard lock(registry->mutex);
        if (auto it = registry->paths.find(event.id); it != registry->paths.end()) {
            remembered = std::move(it->second);
            registry->paths.erase(it);
        }
    }
    platform::logging::info("download finished: {} -> {}, success={}", platform::logging::redact_url(event.url),
                            debug_path(event.path), event.success);
    if (!event.success) {
        // The name was held by an empty file of ours: nothing of it is left when nothing was written.
        struct stat st {};
        if (remembered && ::lstat(remembered->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            ::unlink(remembered->c_str());
        return;
    }
    std::optional<std::string> path = event.path ? event.path : remembered;
    if (path) bridge::announce_download(app, label, *path);
}

}  // namespace windows
