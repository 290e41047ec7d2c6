// The app's native texts (application menu, spelling submenu, tray) in Dutch, French and English.
// The language is chosen once at start-up from the user's first preferred language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::i18n {

enum class Lang : std::uint8_t { Nl = 0, Fr = 1, En = 2 };

enum class Key : std::uint8_t {
    AboutApp, Services, HideApp, HideOthers, ShowAll, QuitApp,
    File, NewWindow, Print, CloseWindow,
    Edit, Undo, Redo, Cut, Copy, Paste, SelectAll,
    View, ReloadPage, Back, Forward, ActualSize, ZoomIn, ZoomOut, FullScreen,
    Window, Minimize, Zoom, BringAllToFront,
    Help, AppHelp,
    OpenApp, OpenWindowAtLogin,
    SpellingAndGrammar, ShowSpelling, CheckDocumentNow, CheckWhileTyping, CheckGrammar, AutoCorrect,
    Downloading, RestartToUpdate, Installing,
};

inline constexpr std::size_t KEY_COUNT = 42;

// The text of `key` in `lang`: static UTF-8, never empty. "{version}" in the three update texts is
// left for the caller to fill.
const char* t(Lang lang, Key key);

// The language for a list of preferred language tags ("nl-BE", "fr", …): the first entry alone counts;
// its part before the first "-" or "_", in ASCII lower case, must be exactly "nl" or "fr", else English.
Lang choose(const std::vector<std::string>& preferred);

// A POSIX locale name as a language tag: "nl_BE.UTF-8" and "nl_BE@euro" give "nl-BE".
std::string normalise_locale_name(std::string_view name);

// The user's preferred languages, as language tags, from GLib's list (LANGUAGE, LC_ALL, LC_MESSAGES, LANG);
// "en" when that names none (the C locale). The native texts and the web views' pages follow this one list.
std::vector<std::string> preferred_languages();

// The language of this process: `choose(preferred_languages())`.
Lang system_language();

}  // namespace platform::i18n
