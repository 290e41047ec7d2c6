/*
 * Checks minisign signatures with libsodium and ties a package to the version it was signed for.
 * parse_public_key turns the configured key text into the key that the checks take. verify_package
 * decodes the signature file, has verify check the two signatures in it, and compares the version
 * found by version_field with the announced one. verify hands the trusted comment back only after
 * the signature over it has passed, so the version is read from signed text. Failures come back as
 * error values.
 */
#include "updates/minisign.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/base64.h"
#include "updates/version.h"

namespace updates::minisign {
namespace {

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// The views point into `text`, which must outlive them. A final newline adds no empty line
// ("a\nb\n" gives "a" and "b"), but empty lines in between are kept, so verify can go by position.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// sodium_init returns 1 when the library is already initialised, hence >= 0. The result is kept,
// so a failure is not retried.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

common::Expected<PublicKey> parse_public_key(std::string_view text) {
    text = trim(text);
    auto decoded = common::base64::decode(text);
    if (!decoded) return common::unexpected(fmt::format("the update key is not base64: {}", decoded.error()));
    std::string raw = *decoded;
    // A bare key is 42 bytes: 2 of algorithm, 8 of key id, 32 of Ed25519 key. Any other length is
    // read as the text of a key file.
    if (raw.size() != 42) {
        // The base64 of a whole key file: its last line is the key.
        auto lines = lines_of(raw);
        while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
        if (lines.empty()) return common::unexpected("the update key is empty");
        auto inner = common::base64::decode(trim(lines.back()));
        if (!inner) return common::unexpected(fmt::format("the update key is not base64: {}", inner.error()));
        // `lines` points into `raw`, so its views must not be used after this assignment; `inner`
        // holds its own bytes.
        raw = *inner;
    }
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) return common::unexpected("the update key is not a minisign public key");
    PublicKey key;
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

common::Expected<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file) {
    if (!sodium_ready()) return common::unexpected("libsodium could not be initialised");
    auto lines = lines_of(signature_file);
    // The order is fixed: untrusted comment, signature, trusted comment, global signature. Further
    // lines are ignored, and neither signature covers the first line.
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(TRUSTED_PREFIX, 0) != 0) {
        return common::unexpected("the signature is not a minisign signature");
    }
    auto sig = common::base64::decode(trim(lines[1]));
    auto global = common::base64::decode(trim(lines[3]));
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the
    // bare 64. The fixed offsets below rely on this check.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
        return common::unexpected("the signature is not a minisign signature");
    }
    const std::string_view algorithm(sig->data(), 2);
    if (algorithm != "ED" && algorithm != "Ed") return common::unexpected("the signature uses an unknown algorithm");
    if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
        return common::unexpected("the signature was made with another key than the update key");
    }
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    bool good;
    // "ED" signs the 64-byte BLAKE2b hash of the message, "Ed" the message itself.
    if (algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        good = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data()) == 0;
    } else {
        good = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.key.data()) == 0;
    }
    if (!good) return common::unexpected("the signature does not verify with the update key");

    const std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, so a comment cannot be moved to another signature.
    std::string signed_part(sig->data() + 10, crypto_sign_BYTES);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0) {
        return common::unexpected("the signature's trusted comment does not verify with the update key");
    }
    return std::string(comment);
}

// Fields are separated by tabs and the first match wins: "timestamp:1\tversion: 1.2.0" gives
// "1.2.0". An empty field gives an empty string, not nullopt.
std::optional<std::string> version_field(std::string_view trusted_comment) {
    constexpr std::string_view name = "version:";
    for (;;) {
        auto end = trusted_comment.find('\t');
        auto field = trusted_comment.substr(0, end);
        if (field.rfind(name, 0) == 0) return std::string(trim(field.substr(name.size())));
        if (end == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(end + 1);
    }
}

common::Status verify_package(const PublicKey& key, std::string_view package, std::string_view signature_base64,
                              std::string_view version) {
    auto file = common::base64::decode(trim(signature_base64));
    if (!file) return common::unexpected(fmt::format("the signature is not base64: {}", file.error()));
    auto comment = verify(key, package, *file);
    if (!comment) return common::unexpected(comment.error());
    auto signed_version = version_field(*comment);
    if (!signed_version) {
        return common::unexpected(
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    }
    // A valid signature alone is not enough: a package signed for 1.2.0 but announced as 1.3.0
    // stops here.
    if (strip_v(*signed_version) != strip_v(version)) {
        return common::unexpected(fmt::format(
            "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
            "response may have been tampered with to force installing a different release.",
            strip_v(*signed_version), strip_v(version)));
    }
    return {};
}

}  // namespace updates::minisign
