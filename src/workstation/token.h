// The workstation token in the user's keychain: one entry per API base, under the application identifier.
// The token is a secret: nothing here logs it or its value's length.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/expected.h"
#include "platform/keychain.h"

namespace workstation::token {

class Entry {
public:
    Entry(std::shared_ptr<platform::keychain::Store> store, std::string account)
        : store_(std::move(store)), account_(std::move(account)) {}

    // The stored token; none when there is none or it cannot be read.
    std::optional<std::string> load() const;
    // Writes the token, replacing an earlier one; the keychain's error text on failure.
    common::Status store(const std::string& token) const;
    // Removes the entry; every failure, a missing entry included, is ignored.
    void remove() const;

    const std::string& account() const { return account_; }

private:
    std::shared_ptr<platform::keychain::Store> store_;
    std::string account_;
};

// The entry for `account` (the API base) in the Secret Service under the application identifier.
Entry entry(std::string account);

}  // namespace workstation::token
