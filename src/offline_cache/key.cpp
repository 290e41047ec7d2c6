#include "offline_cache/key.h"

#include <algorithm>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json.h"

namespace offline_cache {

common::Expected<Key> Key::generate(std::string owner) {
    Key key;
    key.owner = std::move(owner);
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        return common::unexpected("no randomness");
    }
    return key;
}

std::string to_stored(const Key& key) {
    const std::string_view raw(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    // Written by hand so the keys keep this order ("key", then "owner"); dump escapes the member id.
    return fmt::format(R"({{"key":"{}","owner":{}}})", common::base64::encode(raw),
                       common::json::dump(common::json::Json(key.owner)));
}

std::optional<Key> from_stored(std::string_view secret) {
    // A leading byte-order mark is read past. "key" or "owner" given twice is refused (its value is then
    // marked discarded, which is not a text); any other member, doubled or not, is skipped.
    if (secret.substr(0, 3) == "\xEF\xBB\xBF") secret.remove_prefix(3);
    auto parsed = common::json::parse_marking_duplicates(secret);
    if (!parsed) return std::nullopt;
    const common::json::Json* encoded = nullptr;
    const common::json::Json* owner = nullptr;
    if (parsed->is_object()) {
        auto k = parsed->find("key");
        auto o = parsed->find("owner");
        if (k == parsed->end() || o == parsed->end()) return std::nullopt;
        encoded = &*k;
        owner = &*o;
    } else if (parsed->is_array() && parsed->size() == 2) {
        encoded = &(*parsed)[0];
        owner = &(*parsed)[1];
    } else {
        return std::nullopt;
    }
    if (!encoded->is_string() || !owner->is_string()) return std::nullopt;
    auto bytes = common::base64::decode(encoded->get_ref<const std::string&>());
    if (!bytes || bytes->size() != KEY_BYTES) return std::nullopt;
    Key key;
    key.owner = owner->get<std::string>();
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    return key;
}

std::string account_for(std::string_view api_base) { return fmt::format("{} offline cache", api_base); }

OsKeyStore::OsKeyStore(std::shared_ptr<platform::keychain::Store> keychain, std::string account)
    : keychain_(std::move(keychain)), account_(std::move(account)) {}

std::optional<Key> OsKeyStore::load() {
    auto secret = keychain_->load(account_);
    if (!secret || !*secret) return std::nullopt;
    return from_stored(**secret);
}

common::Status OsKeyStore::store(const Key& key) { return keychain_->save(account_, to_stored(key)); }

void OsKeyStore::remove() { (void)keychain_->remove(account_); }

}  // namespace offline_cache
