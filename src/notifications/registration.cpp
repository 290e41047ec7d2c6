/*
 * Converts a registration to compact JSON and back, and keeps that text as the secret of one
 * keychain entry per API base.
 */
#include "notifications/registration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace notifications {

std::string Registration::to_json() const {
    nlohmann::ordered_json j;
    j["token"] = token;
    j["practitionerId"] = practitioner_id;
    j["language"] = language;
    // Invalid UTF-8 is replaced, so dump does not throw on it.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Registration> Registration::from_json(std::string_view text) {
    auto texts = common::json::read_texts(text, {"token", "practitionerId", "language"});
    if (!texts) return std::nullopt;
    auto& t = *texts;
    // The indexes follow the order of the names passed to read_texts.
    return Registration{std::move(t[0]), std::move(t[1]), std::move(t[2])};
}

std::string account(std::string_view base) { return fmt::format("{} notifications", base); }

std::optional<Registration> Entry::read() const {
    auto secret = store_->load(account_);
    // The outer test catches a failed load, the inner one a missing entry.
    if (!secret || !*secret) return std::nullopt;
    return Registration::from_json(**secret);
}

common::Status Entry::write(const Registration& registration) const {
    return store_->save(account_, registration.to_json());
}

void Entry::remove() const { (void)store_->remove(account_); }

}  // namespace notifications
