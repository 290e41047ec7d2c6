/*
 * Resolves page command names and turns their JSON arguments into typed values. The dispatcher
 * looks the command up, measures the raw text against its limit before parsing, and then reads
 * single keys through `Args`. The readers share `find` for presence and test the JSON type before
 * converting, so a wrong type comes back as an error text instead of an exception.
 */
#include "bridge/commands.h"

#include <fmt/format.h>

#include "common/json.h"
#include "offline_cache/offline_cache.h"

namespace bridge {

const Command* find_command(std::string_view name) {
    // The result points into the constant table, so it stays valid for the whole run and nobody
    // frees it.
    for (const auto& command : COMMANDS) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::size_t max_args_bytes(Id id) {
    constexpr std::size_t KiB = 1024;
    switch (id) {
        case Id::OpenExternal:
        case Id::WorkstationSignedIn:
        case Id::NotificationsSignedIn: return 64 * KiB;
        case Id::OfflineCacheWrite: return 2 * offline_cache::MAX_SNAPSHOT_BYTES;
        case Id::SaveDownload: return MAX_DOWNLOAD_BYTES;
        // A new command without a case of its own lands here. The dispatcher refuses only what is
        // larger, so exactly 4096 bytes still pass.
        default: return 4 * KiB;
    }
}

common::Unexpected<std::string> Args::error(std::string_view key, std::string_view why) const {
    return common::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

const nlohmann::json* Args::find(std::string_view key) const {
    // Valid JSON may also be an array or a bare value; it has no keys, so every lookup reports the
    // key as missing.
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

common::Expected<std::string> Args::text(std::string_view key) const {
    const auto* v = find(key);
    if (!v) return error(key, "missing required key");
    if (!v->is_string()) return error(key, "expected a string");
    return v->get<std::string>();
}

common::Expected<std::uint32_t> Args::u32(std::string_view key) const {
    const auto* v = find(key);
    if (!v) return error(key, "missing required key");
    // A JSON number is unsigned here when it has no fraction and lies in 0..4294967295; 3.0 counts as 3.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    } else if (v->is_number_float()) {
        double d = v->get<double>();
        // The range test must come first, because casting a double outside the target's range is
        // undefined. The round trip then rejects fractions: 3.5 becomes 3, which differs from 3.5.
        // A negative integer enters neither branch and reaches the error below.
        if (d >= 0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
            return static_cast<std::uint32_t>(d);
        }
    }
    return error(key, "expected an integer from 0 to 4294967295");
}

common::Expected<bool> Args::boolean(std::string_view key) const {
    const auto* v = find(key);
    if (!v) return error(key, "missing required key");
    if (!v->is_boolean()) return error(key, "expected a boolean");
    return v->get<bool>();
}

common::Expected<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return error(key, "expected a string or null");
    return std::optional<std::string>(v->get<std::string>());
}

common::Expected<nlohmann::json> Args::any(std::string_view key) const {
    const auto* v = find(key);
    if (!v) return error(key, "missing required key");
    return *v;
}

common::Expected<Registration> Args::registration(std::string_view key) const {
    const auto* v = find(key);
    if (!v) return error(key, "missing required key");
    // The order of these names fixes the indexes used below, so change both together.
    auto texts = common::json::texts_of(*v, {"token", "practitionerId", "language"});
    if (!texts) return error(key, "expected a registration: token, practitionerId and language as texts");
    auto& t = *texts;
    return Registration{std::move(t[0]), std::move(t[1]), std::move(t[2])};
}

std::optional<nlohmann::json> Args::raw_headers() const {
    // Exactly one key is required, so keyed arguments that merely include "headers" beside another
    // key are not taken for the raw-body form.
    if (!value_.is_object() || value_.size() != 1) return std::nullopt;
    auto headers = value_.find(RAW_HEADERS_KEY);
    if (headers == value_.end() || !headers->is_object()) return std::nullopt;
    return *headers;
}

}  // namespace bridge
