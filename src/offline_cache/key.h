// The member key of the offline cache and where it is kept: one random AES-256 key per member, stored
// in the user's keychain as a small JSON record under the account "<API address> offline cache".
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "platform/keychain.h"

namespace offline_cache {

inline constexpr std::size_t KEY_BYTES = 32;

struct Key {
    // The member whose snapshot this key seals; also the additional authenticated data of every file
    // sealed with it, so a file opens only for the member that wrote it.
    std::string owner;
    std::array<unsigned char, KEY_BYTES> bytes{};

    // A fresh key for `owner` from the system's random source, or "no randomness".
    static common::Expected<Key> generate(std::string owner);

    bool operator==(const Key&) const = default;
};

// The keychain record of a key: {"key":"<44 characters of base64>","owner":"<member id>"}, compact.
std::string to_stored(const Key& key);
// Reads a record back: an object with "key" and "owner" once each as texts (other members skipped, even
// doubled), or an array of exactly those two texts in that order; "key" must be strict base64 of exactly
// 32 bytes. A leading byte-order mark is allowed.
std::optional<Key> from_stored(std::string_view secret);

// Where the cache service keeps its key. The service owns one for its whole life.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored key; none on any failure.
    virtual std::optional<Key> load() = 0;
    // Replaces the stored key; the keychain's error text on failure.
    virtual common::Status store(const Key& key) = 0;
    // Removes the stored key; failures are ignored.
    virtual void remove() = 0;
};

// The keychain account of the key for an API address.
std::string account_for(std::string_view api_base);

// The key store on the user's keychain (the Secret Service; an in-memory store in tests).
class OsKeyStore : public KeyStore {
public:
    OsKeyStore(std::shared_ptr<platform::keychain::Store> keychain, std::string account);

    std::optional<Key> load() override;
    common::Status store(const Key& key) override;
    void remove() override;

    const std::string& account() const { return account_; }

private:
    std::shared_ptr<platform::keychain::Store> keychain_;
    std::string account_;
};

}  // namespace offline_cache
