// The app's user defaults: a small key file (user-defaults.ini, group "Defaults") beside the settings
// file, holding preferences of the web view such as "check spelling while typing".
#pragma once

#include <optional>
#include <string>

#include "common/expected.h"

namespace platform::user_defaults {

// Whether the web view checks spelling while typing.
inline constexpr char SPELL_CHECKING[] = "WebContinuousSpellCheckingEnabled";

// user-defaults.ini in the app's configuration folder. Creates nothing.
std::string file();

// Whether the key has any value at all (boolean or not).
bool has(const std::string& key);
// The key's boolean value; none when it is absent, not a boolean or the file cannot be read.
std::optional<bool> get_bool(const std::string& key);
// Sets the key, keeping the file's other keys; the file is replaced safely (through a link, the file it names).
common::Status set_bool(const std::string& key, bool value);

}  // namespace platform::user_defaults
