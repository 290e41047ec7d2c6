// Values fixed when the app is built. They change together: the identifier is also the keychain
// service, the deep-link scheme, the autostart entry's name and the GApplication id; the package name
// and version also stand in the user agent, the start-up log line, the page object and the update status.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace common::config {

inline constexpr char PRODUCT_NAME[] = "Dovrel";
inline constexpr char IDENTIFIER[] = "be.dovrel.desktop";
inline constexpr char PACKAGE_NAME[] = "dovrel-desktop";
inline constexpr char VERSION[] = DOVREL_VERSION;
inline constexpr char PLATFORM[] = "linux";
inline constexpr char USER_AGENT[] = "dovrel-desktop/" DOVREL_VERSION " (linux)";
inline constexpr char DEFAULT_SITE_URL[] = DOVREL_DEFAULT_SITE_URL;
// The minisign public key of update packages; empty in a build that never updates itself.
inline constexpr char UPDATE_PUBKEY[] = DOVREL_UPDATE_PUBKEY;

// The update key with surrounding white space removed; empty means this build has no update key and
// never checks for updates.
constexpr std::string_view update_key() {
    std::string_view key = UPDATE_PUBKEY;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    return key;
}

// The window icon given to every window: 32 x 32 pixels, RGBA, rows from the top.
inline constexpr int WINDOW_ICON_SIZE = 32;
const std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4>& window_icon();

}  // namespace common::config
