// The offline cache: one sealed snapshot of the signed-in member's data per API address, so the start
// page can open the site when the service cannot be reached. The snapshot is sealed with a key that
// belongs to one member; snapshot and key are thrown away whenever another member, or none, takes over.
//
// One lock is held across the whole of every read, write and wipe, file and keychain work included,
// so a wipe from the workstation and a page's write or read never interleave.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "offline_cache/key.h"

namespace offline_cache {

// The largest snapshot, as compact JSON, that is kept: 4 MiB.
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 4194304;

struct State {
    // The key that is in the keychain: loaded at start, replaced by write, dropped with the file.
    std::optional<Key> stored;
    // The member the page announced last through wipe; none at start and after a wipe with no member.
    std::optional<std::string> member;
};

class OfflineCache {
public:
    // The cache for an API address, with its key in the user's keychain. Never fails.
    static std::shared_ptr<OfflineCache> for_api(std::string_view api_base);

    // A cache on the given file and key store; loads the key and logs whether a cache is present.
    OfflineCache(std::string path, std::unique_ptr<KeyStore> key_store);

    // The snapshot's JSON text (checked to be one JSON value), or none: no key, no readable file, or a
    // file that does not open with the stored key. Does not look at the announced member.
    std::optional<std::string> read();

    // Seals and writes the announced member's snapshot. Errors: "no member signed in", "not the member
    // signed in", "too large", "no randomness", "not sealed", the keychain's or the file system's text.
    common::Status write(const common::json::Json& snapshot);

    // Announces the member signing in (none: signed out, unpaired or revoked). Keeps file and key when
    // they belong to that member; otherwise removes both.
    void wipe(std::optional<std::string> member);

    const std::string& path() const { return path_; }

private:
    // Deletes the sealed file, the temporary file and the keychain key, and forgets `stored`. Called
    // with the lock held.
    void remove(std::optional<Key>& stored);

    const std::string path_;
    const std::unique_ptr<KeyStore> key_store_;
    std::mutex mutex_;
    State state_;
};

}  // namespace offline_cache
