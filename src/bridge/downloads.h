// Files that a site page hands over to be kept (saveDownload), and the names every download gets: a
// cleaned last path part with one of the allowed extensions, in the user's Downloads folder, never
// overwriting a file that is there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/expected.h"
#include "shell/app.h"

namespace bridge {

// Compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 14> DOWNLOAD_EXTENSIONS{
    "pdf", "csv", "zip", "txt", "prn", "xml", "png", "jpg", "gif", "json", "xlsx", "jpeg", "webp", "heic"};

// How many numbered names ("Report (1).pdf" ... "Report (999).pdf") are tried after the plain one.
inline constexpr int MAX_NUMBERED_NAMES = 999;

// The request header that carries the page's file name, URI-component encoded.
inline constexpr char FILENAME_HEADER[] = "Dovrel-Filename";

// The part of `text` after its last slash or backslash, as valid UTF-8, without control characters and
// <>:"|?*, trimmed of blanks, of dots at its end and of blanks again; may be empty.
std::string clean_file_name(std::string_view text);

// The file name a saved download is kept under ("stem.ext", the extension lower-cased), or none when the
// text gives no stem or no allowed extension: clean_file_name, then dots at the stem's start (a hidden
// file) go.
std::optional<std::string> safe_download_name(std::string_view text);

// The page's file name as the header carries it: empty when absent or holding a byte that is neither
// visible ASCII nor a tab; otherwise percent-decoded, invalid UTF-8 becoming U+FFFD.
std::string name_from_header(const std::optional<std::string>& header);

// A file created new for writing; closed (if still open) when it goes.
class NewFile {
public:
    NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile();
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Closes the file: 0, or the errno of the close.
    int close();

private:
    std::string path_;
    int fd_;
};

// Creates `name` in `folder` (create-new, never through a link, mode 0666 less the umask); when the name
// exists, "stem (n).ext" (a name without a dot: "name (n)") for n from 1 to 999. The system's error text,
// or "too many files with that name".
common::Expected<NewFile> create_unique(const std::string& folder, const std::string& name);

// A file's bytes as a command holds them: in memory, or the sealed memory file a page sent them in.
using FileBytes = std::variant<std::string_view, std::shared_ptr<const shell::Body>>;

// What a save in progress is called in the Downloads folder where the file system has no unnamed files:
// hidden temporaries ".download.dovrel-tmp-XXXXXX" (platform::safe_file::NamelessFile).
inline constexpr char SAVE_TEMP_NAME[] = "download";

// Writes `bytes` as a new file in `folder` that has no name there until it is whole and synced, then
// links it in as `name`, or "stem (n).ext" when that is taken, never replacing a file. The path, or
// the system's error text (nothing is left behind). `unnamed` false writes through a hidden temporary
// even where the file system offers unnamed files.
common::Expected<std::string> save_file(const std::string& folder, const std::string& name, const FileBytes& bytes,
                                        bool unnamed = true);

// Removes the hidden temporaries that saves killed part-way left in `folder`: the user's own regular files
// named like one, never a link or a folder. The folder is taken as platform::folders::check_dir takes it:
// among the user's own folders a link to a folder is the folder it names. How many.
int remove_interrupted_saves(const std::string& folder);

// The user's Downloads folder (XDG user dirs), or none when it is not set or is not a folder, or when the
// list of the user's folders is there but cannot be used (platform::safe_file::read_small_or_log).
std::optional<std::string> downloads_folder();

// The body of save_download: `header` is the file-name header as the page sent it, `bytes` the file.
// Saves the file in the Downloads folder, logs it, then announces it to the window `label`. The texts
// of the page's rejection on failure.
common::Status save_download(shell::App& app, const std::string& label, const std::optional<std::string>& header,
                             const FileBytes& bytes);

// The body of show_download: reveals the file of download `id` in the file manager (else opens its
// folder). `done` gets the outcome, from any thread: "unknown download", or the opener's error text.
void show_download(shell::App& app, std::uint32_t id, std::function<void(common::Status)> done);

}  // namespace bridge
