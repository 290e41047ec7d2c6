// Update packages for tests: a minisign key pair made with the `minisign` tool in a private folder, and
// signatures made with it as the release record carries them (the base64 of the signature file).
#pragma once

#include <string>

#include "support/temp_env.h"

namespace support {

class UpdateSigner {
public:
    UpdateSigner();  // a fresh key pair without password
    // The public key as the build carries it: the base64 of the public key file.
    const std::string& key() const { return key_; }
    // The key line of the public key file alone.
    const std::string& key_line() const { return key_line_; }
    const std::string& secret_key_file() const { return secret_; }
    // The signature file of `bytes` with this trusted comment; prehashed ("ED") or legacy ("Ed").
    std::string signature_file(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const;
    // Its base64, as the release record's "signature".
    std::string signature(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const;

private:
    TempDir dir_;
    std::string secret_;
    std::string key_;
    std::string key_line_;
};

// A gzip-compressed tar archive (made with the `tar` tool) of the folder `dir`, its entries relative to it.
std::string tar_gz_of(const std::string& dir);

}  // namespace support
