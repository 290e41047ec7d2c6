// The sealed file on disk: "offline-cache-<8 hex>.bin" in the app's data folder, one per API address.
// Files are written atomically (temporary file in the same folder, synced, renamed), created 0600, and
// never reached through a link themselves. The folder (0700 when created) is taken as platform::folders
// takes it: in the user's own data folder as the user made it, a link to a folder being the folder it
// names; in the private fallback only a real folder of ours that nobody else may write to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace offline_cache {

// The sealed file for an API address: the name holds the first 4 bytes of the SHA-256 digest of the
// address's text in lower-case hex.
std::string file_for(std::string_view api_base);

// The temporary file beside it: the path with ".tmp" appended.
std::string temp_file(const std::string& path);

// Writes `bytes` to `path` through the temporary file: creates the folder when missing, writes and
// syncs the temporary file, then renames it over `path`. On failure the error is the system's text of
// the step that failed, without a path (or the private fallback's refusal of the folder), and the file
// already at `path` is as it was.
common::Status write_atomically(const std::string& path, std::string_view bytes);

// A file read back: its size, and its bytes when that size is at most the limit asked for.
struct FileContent {
    std::uint64_t size = 0;
    std::optional<std::string> bytes;
};

// Reads a regular file no larger than `limit`; none when it is missing or cannot be read.
std::optional<FileContent> read_file(const std::string& path, std::uint64_t limit);

// Deletes a file; a file or folder that is not there counts as deleted. The system's error text otherwise.
common::Status remove_file(const std::string& path);

}  // namespace offline_cache
