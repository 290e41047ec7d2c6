// Values fixed when the app is built. They change together: the identifier is also the keychain
// service, the deep-link scheme, the autostart entry's name and the GApplication id.
#pragma once

namespace config {

inline constexpr char PRODUCT_NAME[] = "Dovrel";
inline constexpr char IDENTIFIER[] = "be.dovrel.desktop";
inline constexpr char PACKAGE_NAME[] = "dovrel-desktop";
inline constexpr char VERSION[] = DOVREL_VERSION;
inline constexpr char PLATFORM[] = "linux";
inline constexpr char USER_AGENT[] = "dovrel-desktop/" DOVREL_VERSION " (linux)";
inline constexpr char DEFAULT_SITE_URL[] = DOVREL_DEFAULT_SITE_URL;
// The minisign public key of update packages; empty in a build that never updates itself.
inline constexpr char UPDATE_PUBKEY[] = DOVREL_UPDATE_PUBKEY;

}  // namespace config
