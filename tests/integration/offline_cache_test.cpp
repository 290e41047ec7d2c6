#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/config.h"
#include "offline_cache/key.h"
#include "offline_cache/offline_cache.h"
#include "platform/keychain.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using common::json::Json;

// The cache on the real Secret Service of the test session (gnome-keyring, started by scripts/test-session).
TEST(OfflineCacheSecretService, SealsReadsBackAndWipesWithTheSystemKeychain) {
    support::TempDir data;
    support::ScopedEnv env;
    env.set("XDG_DATA_HOME", data.path());
    const std::string base = "https://offline-cache-test.invalid";
    auto keychain = platform::keychain::secret_service(common::config::IDENTIFIER);
    const std::string account = offline_cache::account_for(base);
    ASSERT_TRUE(keychain->remove(account));

    const Json snapshot = {
        {"user", {{"id", "member-4711"}}},
        {"appointments", {{{"patient", "Marieke Vandenbroucke"}, {"note", "controle bloeddruk 14u30"}}}},
        {"contacts", {{{"name", "Jef Verstraeten"}, {"phone", "+32 470 12 34 56"}}}},
    };
    const std::string plain = common::json::dump(snapshot);

    auto cache = offline_cache::OfflineCache::for_api(base);
    EXPECT_EQ(cache->path(), data / "Dovrel/" + fs::path(cache->path()).filename().string());
    cache->wipe("member-4711");
    ASSERT_TRUE(cache->write(snapshot));

    // The key is in the keychain, as this member's record.
    auto record = keychain->load(account);
    ASSERT_TRUE(record && *record) << (record ? "no entry" : record.error());
    auto key = offline_cache::from_stored(**record);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->owner, "member-4711");

    // On disk: nothing of the plaintext, not even a run of 8 bytes of it.
    const std::string on_disk = support::read_file(cache->path());
    ASSERT_EQ(on_disk.size(), plain.size() + 28);
    for (std::size_t i = 0; i + 8 <= plain.size(); ++i) {
        ASSERT_EQ(on_disk.find(plain.substr(i, 8)), std::string::npos) << plain.substr(i, 8);
    }

    EXPECT_EQ(*cache->read(), plain);
    // A new run finds key and file and reads them before anyone signs in.
    auto next_run = offline_cache::OfflineCache::for_api(base);
    EXPECT_EQ(*next_run->read(), plain);

    next_run->wipe(std::nullopt);
    EXPECT_FALSE(fs::exists(next_run->path()));
    auto gone = keychain->load(account);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_FALSE(*gone);
    EXPECT_FALSE(next_run->read());
}

}  // namespace
