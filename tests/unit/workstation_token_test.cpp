/*
 * Checks that a token entry reads a failing keychain as no token, passes on the error text of a
 * failed store, and removes silently.
 */
#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "workstation/token.h"

namespace {

TEST(WorkstationTokenEntry, KeychainFailuresCountAsAbsentOrPassTheirText) {
    auto store = std::make_shared<platform::keychain::MemoryStore>();
    workstation::token::Entry entry(store, "https://api.example.org");
    ASSERT_TRUE(entry.store("t1"));
    EXPECT_EQ(store->entries().at("https://api.example.org"), "t1");
    EXPECT_EQ(entry.load(), "t1");

    store->fail_with("keyring locked");
    EXPECT_FALSE(entry.load());
    auto stored = entry.store("t2");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "keyring locked");
    entry.remove();  // silent

    // The failed store and remove left the first token in place, so it is readable again.
    store->fail_with(std::nullopt);
    EXPECT_EQ(entry.load(), "t1");
    entry.remove();
    EXPECT_FALSE(entry.load());
}

}  // namespace
