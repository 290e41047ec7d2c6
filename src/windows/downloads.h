// The web view's own downloads (a link with a download attribute, a response it cannot show), of any
// type: each is given its file in the Downloads folder under a cleaned, never-overwriting name, and a
// finished one is announced to the page of its window.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace windows {

// The files of downloads under way, by the shell's download id.
struct PendingDownloads {
    std::mutex mutex;
    std::map<std::uint64_t, std::string> paths;
};

// The name a web-view download is kept under, whatever its type: bridge::clean_file_name of the
// suggested name without dots or blanks at its start, as written otherwise; DEFAULT_NAME when nothing is left.
inline constexpr char DEFAULT_NAME[] = "download";
std::string download_name(std::string_view suggested);

// A download starts: creates its file (download_name of the suggested name, in the Downloads folder,
// numbered when taken) and returns its path; none cancels the download (no Downloads folder, the file
// cannot be made). Main thread.
std::optional<std::string> on_download(shell::App& app, const std::string& label, const shell::DownloadStarted& event);

// A download ended: on success announces the file to the window's page; on failure removes the file
// made for it when nothing was written to it. Main thread.
void on_download(shell::App& app, const std::string& label, const shell::DownloadEnded& event);

// A path in the log's debug form: Some("…") with quotes, backslashes and control characters escaped, or None.
std::string debug_path(const std::optional<std::string>& path);

}  // namespace windows
