// The user's keychain: secrets kept by (service, account) in the Secret Service.
// There is no plain-file fallback; an entry that cannot be read counts as absent
// for callers that say so, but the error text is always available to them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/expected.h"

namespace platform::keychain {

class Store {
public:
    virtual ~Store() = default;
    // The secret for `account`, none when no entry exists, or the keychain's error text.
    virtual common::Expected<std::optional<std::string>> load(const std::string& account) = 0;
    // Writes the secret, replacing an earlier one; the keychain's error text on failure.
    virtual common::Status save(const std::string& account, const std::string& secret) = 0;
    // Deletes the entry; deleting a missing entry succeeds.
    virtual common::Status remove(const std::string& account) = 0;
};

// The Secret Service (libsecret) under the given service name, normally the application identifier.
std::shared_ptr<Store> secret_service(std::string service);

// Connects to the Secret Service (the session bus, the service and a session with it) on a short-lived
// thread of its own and returns at once, so that the first read later finds the connection made. What it
// finds is not kept: a read that comes first, or after a failure here, connects as it always does.
void connect_ahead();

// An in-memory store for tests and for callers that must not touch the user's keychain.
class MemoryStore : public Store {
public:
    common::Expected<std::optional<std::string>> load(const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (fail_) return common::unexpected(*fail_);
        auto it = entries_.find(account);
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    common::Status save(const std::string& account, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (fail_) return common::unexpected(*fail_);
        entries_[account] = secret;
        return {};
    }
    common::Status remove(const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (fail_) return common::unexpected(*fail_);
        entries_.erase(account);
        return {};
    }
    // Makes every later call fail with this text (none: work again).
    void fail_with(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        fail_ = std::move(error);
    }
    std::map<std::string, std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
    std::optional<std::string> fail_;
};

}  // namespace platform::keychain
