#include <gtest/gtest.h>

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

}  // namespace
