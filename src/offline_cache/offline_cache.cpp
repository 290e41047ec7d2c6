/*
 * Keeps one member's snapshot on disk, sealed with a key held in the keychain. The constructor
 * loads that key, wipe sets the member, and write accepts a snapshot only after wipe has named its
 * member. write creates the key when there is none, while read works from the stored key alone and
 * so can serve before a member is announced. Key and member share one state, guarded by the mutex.
 */
#include "offline_cache/offline_cache.h"

#include <sys/stat.h>

#include "common/config.h"
#include "platform/logging.h"
#include "offline_cache/file.h"
#include "offline_cache/seal.h"
#include "platform/keychain.h"

namespace offline_cache {
namespace {

std::size_t array_length(const common::json::Json& snapshot, const char* key) {
    if (!snapshot.is_object()) return 0;
    auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_array() ? it->size() : 0;
}

// The member id at "/user/id" when it is a JSON text.
const std::string* member_id(const common::json::Json& snapshot) {
    // The pointer refers into the snapshot, so it holds only while that stays alive and unchanged.
    // A numeric id gives null, which write refuses.
    if (!snapshot.is_object()) return nullptr;
    auto user = snapshot.find("user");
    if (user == snapshot.end() || !user->is_object()) return nullptr;
    auto id = user->find("id");
    if (id == user->end() || !id->is_string()) return nullptr;
    return &id->get_ref<const std::string&>();
}

}  // namespace

std::shared_ptr<OfflineCache> OfflineCache::for_api(std::string_view api_base) {
    auto keychain = platform::keychain::secret_service(common::config::IDENTIFIER);
    return std::make_shared<OfflineCache>(file_for(api_base),
                                          std::make_unique<OsKeyStore>(std::move(keychain), account_for(api_base)));
}

OfflineCache::OfflineCache(std::string path, std::unique_ptr<KeyStore> key_store)
    : path_(std::move(path)), key_store_(std::move(key_store)) {
    state_.stored = key_store_->load();
    struct stat st {};
    const bool present = state_.stored && ::stat(path_.c_str(), &st) == 0;
    platform::logging::info("offline cache present: {}", present ? "true" : "false");
}

std::optional<std::string> OfflineCache::read() {
    std::lock_guard lock(mutex_);
    if (!state_.stored) return std::nullopt;
    // The limit is 4194304 + 28 = 4194332 bytes, the size of the largest snapshot once sealed.
    auto file = read_file(path_, MAX_SNAPSHOT_BYTES + SEAL_OVERHEAD);
    if (!file) return std::nullopt;
    // A file larger than anything written here cannot be ours to open: unreadable, like a damaged one.
    std::optional<std::string> snapshot;
    if (file->bytes) {
        if (auto opened = open(*state_.stored, *file->bytes)) snapshot = std::move(*opened);
    }
    if (!snapshot) {
        platform::logging::info("offline cache unreadable, ignored: {} bytes", file->size);
        return std::nullopt;
    }
    platform::logging::info("offline cache read: {} bytes", file->size);
    return snapshot;
}

common::Status OfflineCache::write(const common::json::Json& snapshot) {
    std::lock_guard lock(mutex_);
    if (!state_.member) return common::unexpected("no member signed in");
    const std::string* id = member_id(snapshot);
    if (!id || *id != *state_.member) return common::unexpected("not the member signed in");

    const std::string text = common::json::dump(snapshot);
    // Measured before sealing: 4194304 bytes pass, one more is refused. Key and file are still
    // untouched here, so a refusal leaves the earlier snapshot in place.
    if (text.size() > MAX_SNAPSHOT_BYTES) {
        platform::logging::info("offline cache refused: {} bytes", text.size());
        return common::unexpected("too large");
    }

    if (!state_.stored || state_.stored->owner != *state_.member) {
        if (state_.stored) remove(state_.stored);
        auto key = Key::generate(*state_.member);
        if (!key) return common::unexpected(key.error());
        // The key goes to the keychain before anything is sealed with it; otherwise a failed save
        // would leave a file that cannot be opened after a restart. On failure no key is kept in
        // the state, and the next write generates another.
        if (auto saved = key_store_->store(*key); !saved) return saved;
        state_.stored = std::move(*key);
    }

    auto sealed = seal(*state_.stored, text);
    if (!sealed) return common::unexpected(sealed.error());
    if (auto written = write_atomically(path_, *sealed); !written) {
        platform::logging::info("offline cache not written: {}", written.error());
        return written;
    }
    platform::logging::info("offline cache saved: {} appointment(s), {} block(s), {} contact(s), {} bytes",
                  array_length(snapshot, "appointments"), array_length(snapshot, "blocks"),
                  array_length(snapshot, "contacts"), sealed->size());
    return {};
}

void OfflineCache::wipe(std::optional<std::string> member) {
    std::lock_guard lock(mutex_);
    // With a stored owner "a", announcing "a" keeps file and key; announcing "b" or no member
    // removes them.
    if (member && state_.stored && state_.stored->owner == *member) {
        platform::logging::info("offline cache kept for the member signing in");
    } else {
        remove(state_.stored);
        platform::logging::info("offline cache wiped");
    }
    state_.member = std::move(member);
}

// A file that cannot be deleted is logged and does not stop the rest: the key is still forgotten,
// so read then gives nothing. Takes no lock itself, since its callers hold the non-recursive
// mutex.
void OfflineCache::remove(std::optional<Key>& stored) {
    for (const std::string& file : {path_, temp_file(path_)}) {
        if (auto removed = remove_file(file); !removed) {
            platform::logging::info("offline cache file not removed: {}", removed.error());
        }
    }
    key_store_->remove();
    stored.reset();
}

}  // namespace offline_cache
