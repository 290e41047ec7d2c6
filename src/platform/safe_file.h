// Writing a file that must survive: the new content goes to a temporary file in the same folder,
// is synced to disk and then renamed over the old file, so a crash or a failed write at any moment
// leaves either the old file or the new one, never a short one. Reading a small local file back without
// letting whatever stands in its place hang or exhaust the app.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.h"

namespace platform::safe_file {

// Replaces the file at `path` with `bytes` (mode 0600). The folder must exist. On failure the old
// file is untouched, the temporary file is removed and the error is the system's error text alone,
// without the path (a page may be given it). Whatever stands at `path`, a symbolic link included, is
// replaced, never written through.
common::Status write(const std::string& path, std::string_view bytes);

// The file that the user's file `path` stands for: `path` itself, or, when `path` is a symbolic link in the
// user's own folders (a dotfiles manager's), the file the link names, through a chain of links. A link that
// names no file yet gives the name it would name, for a writer to create. Fails (without the path, as `write`)
// with "a FIFO, not a regular file" (a folder, a device, ...) when a link names something else, and for a
// chain that does not end.
// In the private fallback a link is never followed: `path` itself, as for any path that is not a link.
common::Expected<std::string> linked_file(const std::string& path);

// `write` of the user's file `path` (settings and the like) through a link to it: the file `linked_file`
// gives is replaced, its temporary file beside it, and the link stays. Nothing a link names that is not a
// regular file is opened or replaced.
common::Status write_linked(const std::string& path, std::string_view bytes);

// The most a small file of the app's (settings, window state, user defaults) may hold.
inline constexpr std::uint64_t SMALL_FILE_LIMIT = 1 << 20;

// The whole of the file at `path` when it is a regular file (a symbolic link to one is followed) of at most
// `limit` bytes, or why not: an empty reason when there is no such file, else "a FIFO, not a regular file",
// "larger than 1048576 bytes", the system's error text, ... Only a regular file is opened, and without
// blocking, so neither a FIFO nor a device in its place is touched.
common::Expected<std::string> read_small(const std::string& path, std::uint64_t limit = SMALL_FILE_LIMIT);

// read_small for a file whose skipping the log should tell: none when the file is missing, silently, or
// cannot be used, and then the log says once per file and reason "file skipped: <path>: <why>".
std::optional<std::string> read_small_or_log(const std::string& path);

// The mark in the name of every temporary file of the app's: "." + file name + TEMP_MARK + six letters or
// digits (".desktop-settings.json.dovrel-tmp-a1B2c3").
inline constexpr char TEMP_MARK[] = ".dovrel-tmp-";

// Removes the temporary files that writes of `path` cut short (the process killed between making the
// temporary file and the rename) left in its folder: names of exactly the form above, and only regular files
// of this user (never a link, a folder or someone else's file). Returns how many.
int remove_stale_temps(const std::string& path);

// `remove_stale_temps` for a file that `write_linked` saves: beside `path` and, where it is a link, beside the
// file `linked_file` gives, when `path`'s folder passes platform::folders::check_dir. Returns how many.
int remove_stale_temps_linked(const std::string& path);

// A new file that nobody sees in its folder until `link_as` gives it a name there: an unnamed file
// (O_TMPFILE) where the file system offers one, else a hidden temporary named as above for the name `hidden`,
// which remove_stale_temps(folder + "/" + hidden) finds after a killed writer.
// Closed, and a hidden temporary removed, when it goes.
class NamelessFile {
public:
    // The errno of the step that failed. `unnamed` false goes straight to the hidden temporary.
    static common::Expected<NamelessFile, int> create(const std::string& folder, const std::string& hidden,
                                                      mode_t mode, bool unnamed = true);
    NamelessFile(NamelessFile&& other) noexcept
        : dir_(std::exchange(other.dir_, -1)), fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)) {}
    NamelessFile& operator=(NamelessFile&&) = delete;
    ~NamelessFile();
    int fd() const { return fd_; }
    // Gives the file the name `name` in its folder, never replacing what is there, and syncs the folder:
    // 0, EEXIST when the name is taken, or the errno of the link.
    int link_as(const std::string& name);

private:
    NamelessFile(int dir, int fd, std::string temp) : dir_(dir), fd_(fd), temp_(std::move(temp)) {}
    int dir_;
    int fd_;
    std::string temp_;  // the hidden temporary's name until it is linked in; empty for an unnamed file
};

// Writes all of `bytes` to an open descriptor, retrying interrupted and partial writes: 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Copies the first `size` bytes of the file `from` (read from its start, whatever its offset) to the open
// descriptor `to`, in the kernel where it can: 0, or the errno of the step that failed (EIO when `from`
// ends early).
int copy_all(int from, std::uint64_t size, int to);

}  // namespace platform::safe_file
