/*
 * Makes a member's key, turns it into the keychain record and back, and keeps that record under
 * one account. Saving and loading must agree on the format through to_stored and from_stored; a
 * record that does not parse counts as no key, like a missing one.
 */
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
    // RAND_bytes reports failure as 0 or -1, so the result is compared with 1; a plain truth test
    // would accept -1.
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
    auto texts = common::json::read_texts(secret, {"key", "owner"});
    if (!texts) return std::nullopt;
    auto bytes = common::base64::decode((*texts)[0]);
    // The length is checked before the copy below, which would run past the fixed array if more
    // than 32 bytes were decoded.
    if (!bytes || bytes->size() != KEY_BYTES) return std::nullopt;
    Key key;
    key.owner = std::move((*texts)[1]);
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
