// Writing a file that must survive: the new content goes to a temporary file in the same folder,
// is synced to disk and then renamed over the old file, so a crash or a failed write at any moment
// leaves either the old file or the new one, never a short one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace platform::safe_file {

// Replaces the file at `path` with `bytes` (mode 0600). The folder must exist. On failure the old
// file is untouched, the temporary file is removed and the error names the system's error text.
common::Status write(const std::string& path, std::string_view bytes);

// Removes the temporary files that writes of `path` cut short (the process killed between making the
// temporary file and the rename) left in its folder: names "." + file name + "." + six letters or digits,
// and only regular files of this user (never a link, a folder or someone else's file). Returns how many.
int remove_stale_temps(const std::string& path);

// Writes all of `bytes` to an open descriptor, retrying interrupted and partial writes: 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Copies the first `size` bytes of the file `from` (read from its start, whatever its offset) to the open
// descriptor `to`, in the kernel where it can: 0, or the errno of the step that failed (EIO when `from`
// ends early).
int copy_all(int from, std::uint64_t size, int to);

}  // namespace platform::safe_file
