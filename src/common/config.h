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
// The minisign public key of update packages with surrounding white space removed (the build setting
// DOVREL_UPDATE_PUBKEY, compiled into update_key.cpp alone); empty means this build has no update key and
// never checks for updates.
std::string_view update_key();

// The window icon given to every window: 32 x 32 pixels, RGBA, rows from the top.
inline constexpr int WINDOW_ICON_SIZE = 32;
const std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4>& window_icon();

}  // namespace common::config
