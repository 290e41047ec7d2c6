// The nineteen page commands (name, page method, who may call it, where it runs), and the decoding of their
// page arguments.
#pragma once

#include <array>
#include <cstddef>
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
    Pool,    // a task whose work runs on the pool for local blocking work (files, the keychain)
    Service,  // a task whose work runs on the pool for calls that may wait on the service
};

// Which pages are granted the command (permissions.h): the site's pages alone, or the app's start page too.
enum class Pages {
    Site,
    SiteAndStart,
};

// One value per command; the dispatcher switches on it, so no command name is spelled out twice.
enum class Id {
    OpenExternal,
    OpenWindow,
    CaptureWindow,
    ShowDownload,
    SaveDownload,
    WorkstationStatus,
    PairWorkstation,
    WorkstationSignedIn,
    NotificationsStatus,
    NotificationsSignedIn,
    NotificationsSignedOut,
    SetNotificationNames,
    SetBadge,
    SignedOut,
    UpdateStatus,
    InstallUpdate,
    OfflineCacheWrite,
    OfflineCacheWipe,
    OfflineCacheRead,
};

struct Command {
    Id id;
    std::string_view name;    // as the pages invoke it: snake case
    std::string_view method;  // of the page object (page_script.js)
    Pages pages;
    Runs runs;
};

// The command table: the one place a command name is written. In the order of the page object's members and
// of the site capability's permissions.
inline constexpr std::array<Command, 19> COMMANDS{{
    {Id::OpenExternal, "open_external", "openExternal", Pages::Site, Runs::AtOnce},
    {Id::OpenWindow, "open_window", "openWindow", Pages::Site, Runs::Task},
    {Id::CaptureWindow, "capture_window", "captureWindow", Pages::Site, Runs::Task},
    {Id::ShowDownload, "show_download", "showDownload", Pages::Site, Runs::AtOnce},
    {Id::SaveDownload, "save_download", "saveDownload", Pages::Site, Runs::Task},
    {Id::WorkstationStatus, "workstation_status", "workstation", Pages::Site, Runs::AtOnce},
    {Id::PairWorkstation, "pair_workstation", "pairWorkstation", Pages::Site, Runs::Service},
    {Id::WorkstationSignedIn, "workstation_signed_in", "workstationSignedIn", Pages::Site, Runs::Service},
    {Id::NotificationsStatus, "notifications_status", "notifications", Pages::Site, Runs::AtOnce},
    {Id::NotificationsSignedIn, "notifications_signed_in", "notificationsSignedIn", Pages::Site, Runs::Service},
    {Id::NotificationsSignedOut, "notifications_signed_out", "notificationsSignedOut", Pages::Site, Runs::Service},
    {Id::SetNotificationNames, "set_notification_names", "setNotificationNames", Pages::Site, Runs::AtOnce},
    {Id::SetBadge, "set_badge", "setBadge", Pages::Site, Runs::AtOnce},
    {Id::SignedOut, "signed_out", "signedOut", Pages::Site, Runs::Task},
    {Id::UpdateStatus, "update_status", "update", Pages::Site, Runs::AtOnce},
    {Id::InstallUpdate, "install_update", "installUpdate", Pages::Site, Runs::Service},
    {Id::OfflineCacheWrite, "offline_cache_write", "write", Pages::Site, Runs::Pool},
    {Id::OfflineCacheWipe, "offline_cache_wipe", "wipe", Pages::Site, Runs::Pool},
    {Id::OfflineCacheRead, "offline_cache_read", "read", Pages::SiteAndStart, Runs::Pool},
}};
static_assert([] {
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        if (COMMANDS[i].id != static_cast<Id>(i)) return false;
    }
    return true;
}(), "the table holds every Id once, in the order of the enumeration");

// The command of that exact name (byte for byte, case-sensitive), or null.
const Command* find_command(std::string_view name);

// The largest file saveDownload stores, its bytes alone, refused before any work like arguments too long.
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = std::uint64_t{256} << 20;

// The longest argument text (the page's JSON) a command takes, refused before any work with "invalid args
// for command `<name>`: larger than <n> bytes": 4 KiB for a number, a flag, a code, a path or none; 64 KiB
// for an address or a sign-in token; twice the largest snapshot for the offline cache's write (which refuses
// a snapshot over its own limit as "too large"); 256 MiB for saveDownload's headers, apart from its file.
// Bytes sent beside the arguments of another command count with the text.
std::size_t max_args_bytes(Id id);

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

    // The request headers of a call that sends a raw body (saveDownload: the file's bytes travel beside the
    // arguments, shell::Call::body, and the arguments are {"headers": {...}} alone), or none when the call
    // carried keyed arguments instead.
    std::optional<nlohmann::json> raw_headers() const;

    const nlohmann::json& value() const { return value_; }

private:
    common::Unexpected<std::string> error(std::string_view key, std::string_view why) const;
    const nlohmann::json* find(std::string_view key) const;

    std::string command_;
    nlohmann::json value_;
};

// The key of the raw-body form's arguments: {"headers": {...}}.
inline constexpr char RAW_HEADERS_KEY[] = "headers";

}  // namespace bridge
