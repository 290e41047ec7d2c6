// Minisign signatures, checked with libsodium.
//
// A public key is "Ed" + key id (8 bytes) + Ed25519 key (32 bytes). A signature file has four lines:
//   untrusted comment: ...
//   base64("ED" or "Ed" + key id + Ed25519 signature)     "ED": over BLAKE2b-512 of the file, "Ed": the file
//   trusted comment: <text>
//   base64(Ed25519 signature over the first signature followed by <text>)
// Both signatures must verify; only then is the trusted comment worth reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace updates::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// The key as the build carries it: the standard base64 of a minisign public key file, or the key line of
// such a file alone.
common::Expected<PublicKey> parse_public_key(std::string_view text);

// Checks `signature_file` (the file's text) over `message` and gives its trusted comment.
common::Expected<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file);

// The value of the tab-separated field "version:" of a trusted comment; none when it has none.
std::optional<std::string> version_field(std::string_view trusted_comment);

// Both checks of a package: the signature (base64 of a signature file, as the release record gives it)
// verifies over `package` with `key`, and its trusted comment names `version` (leading "v" ignored).
common::Status verify_package(const PublicKey& key, std::string_view package, std::string_view signature_base64,
                              std::string_view version);

}  // namespace updates::minisign
