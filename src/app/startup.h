// The first steps of the process, everything that needs no service and no display: the log file, the
// site address, the interface language, the settings, the login item and the spell-checking default.
// `main` runs them before it assembles the desktop shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/url.h"
#include "platform/i18n.h"
#include "platform/settings.h"

namespace app::startup {

// A failure that stops the start writes its message to the standard error and ends with this status.
inline constexpr int STOP_EXIT_CODE = 101;

// What start-up hands on to the shell and the set-up step.
struct Prepared {
    common::url::Url site;
    platform::i18n::Lang lang = platform::i18n::Lang::En;
    std::vector<std::string> languages;  // the preferred languages that chose `lang`; the web views' too
    platform::settings::Settings settings;  // after the login item was registered
    bool at_login = false;        // started by the login item ("--autostart")
    bool show_window = true;      // the settings' open_window_at_login when at login, else true
    bool auto_pair = true;        // not workstation_declined
    // The web view's data and cache folders, made private; both empty when one was refused.
    std::string web_data_dir;
    std::string web_cache_dir;
};

// The site address: DOVREL_SITE_URL's value unchanged (the empty text counts as set), or the built-in
// default when it is unset or not valid UTF-8. The error is the stop message
// "DOVREL_SITE_URL must be an absolute URL: " and the parser's error.
common::Expected<common::url::Url> site_address(const std::optional<std::string>& env_value);

// Registers the login item unless the settings record that it was; on success records that and saves
// the settings. Failures are logged and never stop the start.
void register_login_item(platform::settings::Settings& settings, const std::function<common::Status()>& enable);

// Removes the temporary files that saves cut short (the app killed mid-save) left beside each file saved
// whole (the settings, the window state, the user defaults, the start-at-login entry) and, where the file is
// a link, beside the file it names; logs how many of each file and returns how many in all.
int remove_cut_short_saves();

// remove_cut_short_saves, then the hidden temporaries that downloads saved part-way left in the Downloads
// folder (logged). Only the app that goes on running calls it, once it knows it is the only one: a start that
// hands its arguments to a running app and ends would take away that app's saves in progress.
void remove_interrupted_saves();

// Turns spell checking while typing on in the user defaults when it has no value at all.
void default_spell_checking();

// The first part of the start, in order: installs the file logger, reads the site address, chooses the
// language, loads the settings, reads the at-login flag from `args`, logs the start-up line, registers the
// login item, works out the flags, sets the spell-checking default and makes the web view's folders. The error
// is the message of a failure that stops the start (print it to the standard error, exit with STOP_EXIT_CODE).
common::Expected<Prepared> prepare(const std::vector<std::string>& args);

}  // namespace app::startup
