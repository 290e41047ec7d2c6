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
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Registration> Registration::from_json(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return std::nullopt;
    const auto& v = *parsed;
    if (v.is_array()) {
        if (v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string()) return std::nullopt;
        return Registration{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
    }
    if (!v.is_object()) return std::nullopt;
    Registration r;
    for (auto [name, field] : {std::pair{"token", &r.token}, std::pair{"practitionerId", &r.practitioner_id},
                               std::pair{"language", &r.language}}) {
        auto it = v.find(name);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return r;
}

std::string account(std::string_view base) { return fmt::format("{} notifications", base); }

std::optional<Registration> Entry::read() const {
    auto secret = store_->load(account_);
    if (!secret || !*secret) return std::nullopt;
    return Registration::from_json(**secret);
}

common::Status Entry::write(const Registration& registration) const {
    return store_->save(account_, registration.to_json());
}

void Entry::remove() const { (void)store_->remove(account_); }

}  // namespace notifications
