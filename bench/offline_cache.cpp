// Seal and open of a 4 MiB offline snapshot against the floor: one plain AES-256-GCM pass of OpenSSL
// over the same bytes plus one validating pass of the JSON parser over the plaintext. Also the whole
// write and read of the cache service (compact JSON, keychain in memory, file synced to disk).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>

#include "common/json.h"
#include "offline_cache/offline_cache.h"
#include "offline_cache/seal.h"
#include "platform/keychain.h"
#include "support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 25;

template <class F>
double median_ms(F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < ROUNDS; ++i) {
        auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A member's snapshot of appointments, blocks and contacts, grown to just under 4 MiB of compact JSON.
common::json::Json snapshot_near_limit() {
    using common::json::Json;
    Json s = {{"user", {{"id", "member-4711"}, {"name", "Dr. An Peeters"}}},
              {"appointments", Json::array()}, {"blocks", Json::array()}, {"contacts", Json::array()}};
    for (int i = 0;; ++i) {
        Json a = {{"id", i}, {"start", "2026-12-16T09:30:00+01:00"}, {"minutes", 20}, {"patient", i % 997},
                  {"title", "Consultatie \u00e9\u00e8 – controle"}, {"confirmed", i % 3 == 0}, {"fee", 31.5}};
        Json c = {{"id", i}, {"name", "Marieke Vandenbroucke"}, {"phone", "+32 470 12 34 56"},
                  {"email", "patient@example.be"}, {"tags", {"diabetes", "ouder"}}, {"note", nullptr}};
        s["appointments"].push_back(std::move(a));
        s["contacts"].push_back(std::move(c));
        if (i % 10 == 0) s["blocks"].push_back({{"from", "12:00"}, {"to", "13:00"}, {"reason", "middag"}});
        if (i % 256 == 0 && common::json::dump(s).size() > offline_cache::MAX_SNAPSHOT_BYTES - 1024) {
            while (common::json::dump(s).size() > offline_cache::MAX_SNAPSHOT_BYTES) {
                s["appointments"].erase(s["appointments"].size() - 1);
            }
            return s;
        }
    }
}

}  // namespace

int main() {
    const common::json::Json snapshot = snapshot_near_limit();
    const std::string text = common::json::dump(snapshot);
    auto key = offline_cache::Key::generate("member-4711");
    if (!key) return 1;
    offline_cache::Nonce nonce{};

    std::string sealed;
    const double seal_ms = median_ms([&] { sealed = *offline_cache::seal(*key, text); });
    const double open_ms = median_ms([&] {
        if (!offline_cache::open(*key, sealed)) std::abort();
    });

    // The floor: one GCM pass of OpenSSL into a buffer made beforehand, and one validating JSON pass.
    std::vector<unsigned char> out(text.size() + 16);
    const double aes_ms = median_ms([&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce.data());
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(key->owner.data()),
                          static_cast<int>(key->owner.size()));
        EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size());
        EVP_CIPHER_CTX_free(ctx);
    });
    const double json_ms = median_ms([&] {
        if (!common::json::Json::accept(text)) std::abort();
    });
    const double floor_ms = aes_ms + json_ms;

    // The whole operations of the service, file synced to disk and read back.
    support::TempDir dir;
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    offline_cache::OfflineCache cache(dir / "offline-cache-bench.bin",
                                      std::make_unique<offline_cache::OsKeyStore>(keychain, "bench offline cache"));
    cache.wipe("member-4711");
    const double write_ms = median_ms([&] {
        if (!cache.write(snapshot)) std::abort();
    });
    const double read_ms = median_ms([&] {
        if (!cache.read()) std::abort();
    });

    std::printf("snapshot: %zu bytes of compact JSON (limit %zu), sealed %zu bytes; median of %d rounds\n",
                text.size(), offline_cache::MAX_SNAPSHOT_BYTES, sealed.size(), ROUNDS);
    std::printf("floor: AES-256-GCM pass %.2f ms + JSON validating pass %.2f ms = %.2f ms\n", aes_ms, json_ms,
                floor_ms);
    std::printf("seal:  %.2f ms  ratio to floor %.2f (target <= 1.5); to the AES pass alone %.2f\n", seal_ms,
                seal_ms / floor_ms, seal_ms / aes_ms);
    std::printf("open:  %.2f ms  ratio to floor %.2f (target <= 1.5)\n", open_ms, open_ms / floor_ms);
    std::printf("cache write (dump + seal + synced file): %.2f ms; cache read (file + open): %.2f ms\n", write_ms,
                read_ms);
    return 0;
}
