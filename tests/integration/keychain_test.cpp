#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "platform/keychain.h"

namespace {

// The real Secret Service of the test session (gnome-keyring, started unlocked by scripts/test-session).
TEST(SecretServiceKeychain, StoresReplacesLoadsAndDeletes) {
    auto store = platform::keychain::secret_service(common::config::IDENTIFIER);
    const std::string account = "https://keychain-test.invalid round-trip";
    ASSERT_TRUE(store->remove(account));
    auto none = store->load(account);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    ASSERT_TRUE(store->save(account, "first secret"));
    ASSERT_TRUE(store->save(account, "second secret"));
    auto loaded = store->load(account);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, "second secret");

    // Another account under the same service is a separate entry.
    EXPECT_FALSE(*store->load(account + " other"));

    ASSERT_TRUE(store->remove(account));
    EXPECT_FALSE(*store->load(account));
    EXPECT_TRUE(store->remove(account));  // deleting a missing entry is fine
}

// Start-up connects ahead while the set-up step may already use the keychain: a write and reads on
// several threads that race the connection each do their work.
TEST(SecretServiceKeychain, CallsRacingTheConnectionMadeAheadDoTheirWork) {
    const std::string account = "https://keychain-test.invalid ahead";
    platform::keychain::connect_ahead();
    ASSERT_TRUE(platform::keychain::secret_service(common::config::IDENTIFIER)->save(account, "kept"));
    std::vector<std::string> seen(3);
    std::vector<std::thread> readers;
    for (auto& out : seen) {
        readers.emplace_back([&out, &account] {
            auto loaded = platform::keychain::secret_service(common::config::IDENTIFIER)->load(account);
            out = !loaded ? "error: " + loaded.error() : *loaded ? **loaded : "none";
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(seen, (std::vector<std::string>(3, "kept")));
    EXPECT_TRUE(platform::keychain::secret_service(common::config::IDENTIFIER)->remove(account));
}

}  // namespace
