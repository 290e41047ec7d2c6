#include "offline_cache/seal.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/json.h"

namespace offline_cache {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Sets up an AES-256-GCM context for one message: key, 12-byte nonce and the owner as additional data.
Ctx start(bool encrypt, const Key& key, const unsigned char* nonce) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    int len = 0;
    const std::string_view aad = key.owner;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, encrypt ? 1 : 0) != 1 ||
        aad.size() > INT_MAX ||
        (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

common::Expected<std::string> seal(const Key& key, std::string_view plaintext) {
    Nonce nonce;
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return common::unexpected("no randomness");
    return seal_with_nonce(key, nonce, plaintext);
}

common::Expected<std::string> seal_with_nonce(const Key& key, const Nonce& nonce, std::string_view plaintext) {
    if (plaintext.size() > INT_MAX - SEAL_OVERHEAD) return common::unexpected("not sealed");
    // One allocation at the final size; the cipher writes straight into it.
    std::string out(plaintext.size() + SEAL_OVERHEAD, '\0');
    std::copy(nonce.begin(), nonce.end(), out.begin());
    unsigned char* body = bytes_of(out) + NONCE_BYTES;
    Ctx ctx = start(true, key, nonce.data());
    int len = 0;
    int tail = 0;
    if (!ctx ||
        EVP_EncryptUpdate(ctx.get(), body, &len, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
        static_cast<std::size_t>(len + tail) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, body + plaintext.size()) != 1) {
        return common::unexpected("not sealed");
    }
    return out;
}

common::Expected<std::string> unseal(const Key& key, std::string_view sealed) {
    if (sealed.size() < SEAL_OVERHEAD) return common::unexpected("too short");
    if (sealed.size() > INT_MAX) return common::unexpected("not authentic");
    const std::size_t n = sealed.size() - SEAL_OVERHEAD;
    const unsigned char* nonce = bytes_of(sealed);
    const unsigned char* body = nonce + NONCE_BYTES;
    // The tag control takes a non-const buffer; give it a copy.
    std::array<unsigned char, TAG_BYTES> tag;
    std::copy(body + n, body + n + TAG_BYTES, tag.begin());

    // Room beyond the end, so the JSON check reads the plaintext in place.
    std::string plain;
    plain.reserve(n + common::json::CHECK_PADDING);
    plain.resize(n);
    Ctx ctx = start(false, key, nonce);
    int len = 0;
    int tail = 0;
    bool ok = ctx && EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, body, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + len, &tail) == 1 &&
              static_cast<std::size_t>(len + tail) == n;
    if (!ok) {
        // Bytes that failed authentication are never handed out, nor left lying in freed memory.
        OPENSSL_cleanse(plain.data(), plain.size());
        return common::unexpected("not authentic");
    }
    return plain;
}

common::Expected<std::string> open(const Key& key, std::string_view sealed) {
    auto plain = unseal(key, sealed);
    if (!plain) return plain;
    // One validating pass; no document is built here.
    if (!common::json::is_one_value(*plain)) return common::unexpected("not JSON");
    return plain;
}

}  // namespace offline_cache
