// The nineteen page commands: their names, page methods and where they run, and the
// decoding of their page arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace bridge {

enum class Runs {
    AtOnce,  // answered inside the dispatcher, on the delivering thread
    Task,    // a task on the runtime
    Pool,    // a task whose work runs on the pool for blocking work
};

struct Command {
    std::string_view name;    // as the pages invoke it: snake case
    std::string_view method;  // of the page object
    Runs runs;
};

// In the order of the page object's members and of the capability's permissions.
inline constexpr std::array<Command, 19> COMMANDS{{
    {"open_external", "openExternal", Runs::AtOnce},
    {"open_window", "openWindow", Runs::Task},
    {"capture_window", "captureWindow", Runs::Task},
    {"show_download", "showDownload", Runs::AtOnce},
    {"save_download", "saveDownload", Runs::Task},
    {"workstation_status", "workstation", Runs::AtOnce},
    {"pair_workstation", "pairWorkstation", Runs::Pool},
    {"workstation_signed_in", "workstationSignedIn", Runs::Pool},
    {"notifications_status", "notifications", Runs::AtOnce},
    {"notifications_signed_in", "notificationsSignedIn", Runs::Pool},
    {"notifications_signed_out", "notificationsSignedOut", Runs::Pool},
    {"set_notification_names", "setNotificationNames", Runs::AtOnce},
    {"set_badge", "setBadge", Runs::AtOnce},
    {"signed_out", "signedOut", Runs::Task},
    {"update_status", "update", Runs::AtOnce},
    {"install_update", "installUpdate", Runs::Task},
    {"offline_cache_write", "write", Runs::Pool},
    {"offline_cache_wipe", "wipe", Runs::Pool},
    {"offline_cache_read", "read", Runs::Pool},
}};

// The command of that exact name (byte for byte, case-sensitive), or null.
const Command* find_command(std::string_view name);

// The desktop-device registration a page hands over with notificationsSignedIn: three texts.
struct Registration {
    std::string token;  // a secret: never logged, never part of a status or event
    std::string practitioner_id;
    std::string language;
};

// The arguments of one call, as the page sent them (JSON), and their decoding by key. Every error is the
// argument error: a text that names the argument and the command.
class Args {
public:
    Args(std::string_view command, nlohmann::json value) : command_(command), value_(std::move(value)) {}

    common::Expected<std::string> text(std::string_view key) const;
    common::Expected<std::uint32_t> u32(std::string_view key) const;
    common::Expected<bool> boolean(std::string_view key) const;
    // A string, or null / an absent key (none).
    common::Expected<std::optional<std::string>> optional_text(std::string_view key) const;
    // Any value, null included; only an absent key is an error.
    common::Expected<nlohmann::json> any(std::string_view key) const;
    // An object with the texts "token", "practitionerId" and "language" (other keys ignored), or an array
    // of exactly those three texts in that order.
    common::Expected<Registration> registration(std::string_view key) const;

    // The raw body a page sent with saveDownload (its bytes base64-encoded on the wire, and its headers),
    // or none when the call carried keyed arguments instead.
    struct RawBody {
        std::string base64;
        nlohmann::json headers;  // an object of texts
    };
    std::optional<RawBody> raw_body() const;

    const nlohmann::json& value() const { return value_; }

private:
    common::Unexpected<std::string> error(std::string_view key, std::string_view why) const;
    const nlohmann::json* find(std::string_view key) const;

    std::string command_;
    nlohmann::json value_;
};

// The keys of the raw-body form on the wire: {"rawBody": "<base64>", "headers": {...}}.
inline constexpr char RAW_BODY_KEY[] = "rawBody";
inline constexpr char RAW_HEADERS_KEY[] = "headers";

}  // namespace bridge
