#include "bridge/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "bridge/events.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/logging.h"
#include "platform/safe_file.h"
#include "shell/state.h"
#include "windows/windows.h"

namespace bridge {

namespace {

// One UTF-8 sequence at `at` of a valid UTF-8 text: its code point and length.
char32_t code_point(std::string_view s, std::size_t at, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length && at + i < s.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return c;
}

bool removed(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

std::string clean_file_name(std::string_view text) {
    // The last path part, valid UTF-8 from here on.
    const auto slash = text.find_last_of("/\\");
    std::string last = common::text::decode_lossy(slash == std::string_view::npos ? text : text.substr(slash + 1));

    std::string kept;
    for (std::size_t at = 0, n = 0; at < last.size(); at += n) {
        const char32_t c = code_point(last, at, n);
        if (!removed(c)) kept.append(last, at, n);
    }
    std::string_view name = common::text::trim(kept);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(common::text::trim(name));
}

std::optional<std::string> safe_download_name(std::string_view text) {
    const std::string cleaned = clean_file_name(text);
    const std::string_view name = cleaned;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string extension = ascii_lower(name.substr(dot + 1));
    std::string_view stem = common::text::trim(name.substr(0, dot));
    // A name that starts with a dot would be a hidden file the user never sees in the folder.
    while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
    stem = common::text::trim(stem);
    if (stem.empty()) return std::nullopt;
    if (std::find(DOWNLOAD_EXTENSIONS.begin(), DOWNLOAD_EXTENSIONS.end(), extension) == DOWNLOAD_EXTENSIONS.end())
        return std::nullopt;
    return fmt::format("{}.{}", stem, extension);
}

std::string name_from_header(const std::optional<std::string>& header) {
    if (!header) return {};
    for (char c : *header) {
        if (c != '\t' && (c < 32 || c > 126)) return {};
    }
    std::string bytes;
    const std::string& h = *header;
    for (std::size_t i = 0; i < h.size(); ++i) {
        // A "%" without two hexadecimal digits after it stays as it is.
        if (h[i] == '%' && i + 2 < h.size() && hex(h[i + 1]) >= 0 && hex(h[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(h[i + 1]) * 16 + hex(h[i + 2])));
            i += 2;
        } else {
            bytes.push_back(h[i]);
        }
    }
    return common::text::decode_lossy(bytes);
}

NewFile::~NewFile() { close(); }

int NewFile::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

namespace {

// The n-th name tried for `name`: the name itself, then "stem (n).ext" ("name (n)" without a dot).
std::string numbered_name(const std::string& name, int n) {
    if (n == 0) return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

}  // namespace

common::Expected<NewFile> create_unique(const std::string& folder, const std::string& name) {
    for (int n = 0; n <= MAX_NUMBERED_NAMES; ++n) {
        const std::string path = platform::folders::join(folder, numbered_name(name, n));
        // O_EXCL makes the creation atomic and refuses an existing link as well as a file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return NewFile(path, fd);
        if (errno != EEXIST) return common::unexpected(error_text(errno));
    }
    return common::unexpected("too many files with that name");
}

common::Expected<std::string> save_file(const std::string& folder, const std::string& name, const FileBytes& bytes,
                                        bool unnamed) {
    // Written without a name, synced, and only then linked in under the first free name: a save cut short
    // at any moment leaves nothing under the document's name.
    auto file = platform::safe_file::NamelessFile::create(folder, SAVE_TEMP_NAME, 0666, unnamed);
    if (!file) return common::unexpected(error_text(file.error()));
    int err = 0;
    if (const auto* text = std::get_if<std::string_view>(&bytes)) {
        err = platform::safe_file::write_all(file->fd(), *text);
    } else if (const auto& body = std::get<std::shared_ptr<const shell::Body>>(bytes)) {
        err = platform::safe_file::copy_all(body->fd(), body->size(), file->fd());
    }
    if (!err && ::fsync(file->fd()) != 0) err = errno;
    if (err) return common::unexpected(error_text(err));  // nothing was ever named
    for (int n = 0; n <= MAX_NUMBERED_NAMES; ++n) {
        const std::string candidate = numbered_name(name, n);
        const int linked = file->link_as(candidate);
        if (linked == 0) return platform::folders::join(folder, candidate);
        if (linked != EEXIST) return common::unexpected(error_text(linked));
    }
    return common::unexpected("too many files with that name");
}

int remove_interrupted_saves(const std::string& folder) {
    if (!platform::folders::check_dir(folder)) return 0;
    return platform::safe_file::remove_stale_temps(platform::folders::join(folder, SAVE_TEMP_NAME));
}

std::optional<std::string> downloads_folder() {
    // GLib reads the list of the user's folders whole, blocking: it is asked only when the list is missing
    // or a small regular file, so that a FIFO in its place cannot hang the app.
    const std::string list = platform::folders::join(g_get_user_config_dir(), "user-dirs.dirs");
    if (::access(list.c_str(), F_OK) == 0 && !platform::safe_file::read_small_or_log(list)) return std::nullopt;
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir || !*dir) return std::nullopt;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(dir);
}

common::Status save_download(shell::App& app, const std::string& label, const std::optional<std::string>& header,
                             const FileBytes& bytes) {
    auto name = safe_download_name(name_from_header(header));
    if (!name) return common::unexpected("not a document the app saves");
    auto folder = downloads_folder();
    if (!folder) return common::unexpected("no Downloads folder");
    auto path = save_file(*folder, *name, bytes);
    if (!path) return common::unexpected(path.error());
    platform::logging::info("saved download: {}", *path);
    announce_download(app, label, *path);
    return {};
}

void show_download(shell::App& app, std::uint32_t id, std::function<void(common::Status)> done) {
    std::string path;
    {
        auto registry = app.state().try_get<Downloads>();
        if (!registry) return done(common::unexpected("unknown download"));
        std::lock_guard lock(registry->mutex);
        auto it = registry->paths.find(id);
        if (it == registry->paths.end()) return done(common::unexpected("unknown download"));
        path = it->second;
    }
    windows::reveal(app, path, std::move(done));
}

}  // namespace bridge
