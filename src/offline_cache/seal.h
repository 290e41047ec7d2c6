// Sealing the snapshot: AES-256-GCM under the member key, with the member id as additional
// authenticated data. A sealed snapshot of n bytes is n + 28 bytes: 12 bytes of nonce, the ciphertext,
// then the 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "offline_cache/key.h"

namespace offline_cache {

inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t SEAL_OVERHEAD = NONCE_BYTES + TAG_BYTES;

using Nonce = std::array<unsigned char, NONCE_BYTES>;

// Seals `plaintext` under a fresh random nonce: "no randomness" when the random source fails, "not
// sealed" when encryption fails.
common::Expected<std::string> seal(const Key& key, std::string_view plaintext);

// The same with a given nonce. A nonce must never be used twice with one key: only `seal` and the
// cipher's known-answer tests call this.
common::Expected<std::string> seal_with_nonce(const Key& key, const Nonce& nonce, std::string_view plaintext);

// The authenticated plaintext of sealed bytes: "too short" below 28 bytes, "not authentic" when the tag
// does not match (another key, another member, any changed bit).
common::Expected<std::string> unseal(const Key& key, std::string_view sealed);

// `unseal`, then checks that the plaintext is one JSON value ("not JSON"). Gives the JSON text.
common::Expected<std::string> open(const Key& key, std::string_view sealed);

}  // namespace offline_cache
