// The desktop-device registration that the site's page hands over once a practitioner has signed in, and
// its keychain entry: service = the application identifier, account = "{API base} notifications", secret =
// the registration as compact JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "platform/keychain.h"

namespace notifications {

struct Registration {
    std::string token;  // authenticates the long poll and the deregistration; a secret, never logged
    std::string practitioner_id;
    std::string language;

    bool operator==(const Registration&) const = default;

    // {"token","practitionerId","language"}, compact, in that order.
    std::string to_json() const;
    // An object with the three texts (each once; other keys skipped, even doubled or holding a number beyond
    // the range of a double) or an array of exactly the three texts in that order, a leading byte-order mark
    // read past; none for anything else.
    static std::optional<Registration> from_json(std::string_view text);
};

// The account of the entry for `base`.
std::string account(std::string_view base);

// The entry of one API base in a keychain store (the Secret Service unless a test gives its own).
class Entry {
public:
    Entry(std::shared_ptr<platform::keychain::Store> store, std::string base)
        : store_(std::move(store)), account_(account(base)) {}

    // The stored registration; none when there is no entry, the keychain fails or the secret is not one.
    std::optional<Registration> read() const;
    // The keychain's error text on failure.
    common::Status write(const Registration& registration) const;
    // Every failure is ignored.
    void remove() const;

private:
    std::shared_ptr<platform::keychain::Store> store_;
    std::string account_;
};

}  // namespace notifications
