// Fuzzes the minisign readers and the signature check.
//
// The input is a signature file, a NUL byte, then the signed file (no NUL: the whole input is the signature
// file and the signed file is empty). The same text is also read as an update key.
//
// The fuzzer holds the secret of its own key, made from a fixed seed, and signs a few (file, trusted
// comment) pairs with it; those are the only pairs the key's holder ever signed. A signature that verifies
// for any other pair is a forgery. `fuzz_minisign` with DOVREL_FUZZ_WRITE_SEEDS=<folder> writes those
// signatures and the key there as seed files, and ends.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/base64.h"
#include "updates/minisign.h"
#include "updates/version.h"

namespace {

namespace minisign = updates::minisign;

struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    std::string id = std::string("\x51\x7e\x0a\x93\x22\xc4\x6b\xd8", 8);

    Signer() {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 29 + 3);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }

    std::string sign(std::string_view message) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
        return sig;
    }

    std::string key_line() const {
        return common::base64::encode("Ed" + id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size()));
    }
    std::string key_file() const { return "untrusted comment: minisign public key 517E0A9322C46BD8\n" + key_line() + "\n"; }

    // The signature file of `file`: prehashed ("ED"), or over the file itself ("Ed").
    std::string signature_file(std::string_view file, std::string_view comment, bool prehashed) const {
        std::string signed_part(file);
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                               nullptr, 0);
            signed_part.assign(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        const std::string sig = sign(signed_part);
        const std::string global = sign(sig + std::string(comment));
        return "untrusted comment: signature from minisign secret key\n" +
               common::base64::encode((prehashed ? "ED" : "Ed") + id + sig) + "\ntrusted comment: " +
               std::string(comment) + "\n" + common::base64::encode(global) + "\n";
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

// The pairs the key's holder signed.
const std::pair<std::string_view, std::string_view> SIGNED[] = {
    {"\x1f\x8b\x08\x00 dovrel-desktop 0.2.0 package bytes",
     "timestamp:1765912345\tfile:dovrel-desktop-0.2.0-linux-x86_64.tar.gz\tversion:0.2.0"},
    {"", "timestamp:1765912346\tversion:v0.3.0-beta.1"},
    {"release notes\r\n", "no version here"},
};

bool genuinely_signed(std::string_view file, std::string_view comment) {
    for (const auto& [f, c] : SIGNED) {
        if (f == file && c == comment) return true;
    }
    return false;
}

minisign::PublicKey public_key() {
    minisign::PublicKey key;
    const Signer& s = signer();
    std::copy(s.id.begin(), s.id.end(), key.id.begin());
    std::copy(s.pk.begin(), s.pk.end(), key.key.begin());
    return key;
}

void write_seeds(const std::string& folder) {
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    };
    const Signer& s = signer();
    int n = 0;
    for (const auto& [file, comment] : SIGNED) {
        for (bool prehashed : {true, false}) {
            put("signed-" + std::to_string(n++), s.signature_file(file, comment, prehashed) + '\0' + std::string(file));
        }
    }
    put("key-file", common::base64::encode(s.key_file()));
    put("key-line", s.key_line() + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("DOVREL_FUZZ_WRITE_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    (void)signer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view signature_file = input.substr(0, nul);
    const std::string_view file = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    if (const auto key = minisign::parse_public_key(input)) {
        // A key read is 42 bytes that read back as the same key from their base64.
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(key->id.data()), key->id.size());
        raw.append(reinterpret_cast<const char*>(key->key.data()), key->key.size());
        const auto again = minisign::parse_public_key(common::base64::encode(raw));
        if (!again || again->id != key->id || again->key != key->key) __builtin_trap();
    }

    static const minisign::PublicKey KEY = public_key();
    if (const auto comment = minisign::verify(KEY, file, signature_file)) {
        if (!genuinely_signed(file, *comment)) __builtin_trap();
    }
    const std::string wrapped = common::base64::encode(signature_file);
    if (minisign::verify_package(KEY, file, wrapped, "0.2.0")) {
        const auto comment = minisign::verify(KEY, file, signature_file);
        if (!comment || !genuinely_signed(file, *comment)) __builtin_trap();
        const auto version = minisign::version_field(*comment);
        if (!version || updates::strip_v(*version) != "0.2.0") __builtin_trap();
    }
    (void)minisign::version_field(signature_file);
    return 0;
}
