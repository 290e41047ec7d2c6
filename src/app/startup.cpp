#include "app/startup.h"

#include <glib.h>

#include <cstdlib>
#include <utility>

#include "app/autostart.h"
#include "app/window_state.h"
#include "bridge/downloads.h"
#include "common/config.h"
#include "platform/folders.h"
#include "platform/logging.h"
#include "platform/safe_file.h"
#include "platform/user_defaults.h"

namespace app::startup {

common::Expected<common::url::Url> site_address(const std::optional<std::string>& env_value) {
    std::string text = common::config::DEFAULT_SITE_URL;
    if (env_value && g_utf8_validate(env_value->data(), static_cast<gssize>(env_value->size()), nullptr)) {
        text = *env_value;
    }
    auto url = common::url::parse(text);
    if (!url) return common::unexpected("DOVREL_SITE_URL must be an absolute URL: " + url.error());
    return std::move(*url);
}

void register_login_item(platform::settings::Settings& settings, const std::function<common::Status()>& enable) {
    if (settings.autostart_registered) return;
    auto enabled = enable();
    if (!enabled) {
        platform::logging::info("start at login not set: {}", enabled.error());
        return;
    }
    settings.autostart_registered = true;
    if (auto saved = settings.save(); !saved) platform::logging::info("settings not saved: {}", saved.error());
}

int remove_cut_short_saves() {
    // Every file that is saved whole, a temporary file renamed over it.
    const std::pair<const char*, std::string> saved_whole[] = {
        {"settings", platform::settings::file()},
        {"window state", app::window_state::file()},
        {"user defaults", platform::user_defaults::file()},
        {"start-at-login entry", app::autostart::entry_path()},
    };
    int all = 0;
    for (const auto& [what, file] : saved_whole) {
        if (file.empty()) continue;  // no folder for it
        if (int removed = platform::safe_file::remove_stale_temps_linked(file)) {
            platform::logging::info("removed {} temporary {} file(s) left by an interrupted save", removed, what);
            all += removed;
        }
    }
    return all;
}

void remove_interrupted_saves() {
    remove_cut_short_saves();
    if (auto downloads = bridge::downloads_folder()) {
        if (int removed = bridge::remove_interrupted_saves(*downloads))
            platform::logging::info("removed {} temporary download file(s) left by an interrupted save", removed);
    }
}

void default_spell_checking() {
    using namespace platform::user_defaults;
    if (has(SPELL_CHECKING)) return;
    if (auto saved = set_bool(SPELL_CHECKING, true); !saved) platform::logging::info("user defaults not saved: {}", saved.error());
}

common::Expected<Prepared> prepare(const std::vector<std::string>& args) {
    // Everything after this can log.
    platform::logging::FileLogger::install(platform::logging::log_file(), true);

    // The site address.
    const char* env = std::getenv("DOVREL_SITE_URL");
    auto site = site_address(env ? std::optional<std::string>(env) : std::nullopt);
    if (!site) return common::unexpected(site.error());
    Prepared p{std::move(*site)};

    // Language, settings, how the process was started.
    p.languages = platform::i18n::preferred_languages();
    p.lang = platform::i18n::choose(p.languages);
    p.settings = platform::settings::Settings::load();
    p.at_login = app::autostart::started_at_login(args);

    // Logged without any user name, password, query or fragment the address may carry.
    platform::logging::info("{} {} loading {} (at login: {})", common::config::PACKAGE_NAME, common::config::VERSION,
                  platform::logging::redact_url(p.site.href()), p.at_login);

    // The login item, once.
    register_login_item(p.settings, [] { return app::autostart::enable(); });

    // The flags for the set-up step.
    p.show_window = p.at_login ? p.settings.open_window_at_login : true;
    p.auto_pair = !p.settings.workstation_declined;

    // Spell checking while typing, unless the user has set it.
    default_spell_checking();

    // The web view's folders, private before WebKit writes anything; without them it keeps nothing on disk.
    // The data folder's parent is closed too: earlier versions left the web view's data there, open to all.
    using platform::folders::Kind;
    const std::string web_data = platform::folders::web_dir(Kind::Data);
    const std::string web_cache = platform::folders::web_dir(Kind::Cache);
    for (const std::string& dir : {platform::folders::parent_of(web_data), web_data, web_cache}) {
        if (auto made = platform::folders::ensure_private_dir(dir); !made) {
            platform::logging::info("the web view keeps no data on disk: {}: {}", dir, made.error());
            return p;
        }
    }
    p.web_data_dir = web_data;
    p.web_cache_dir = web_cache;
    return p;
}

}  // namespace app::startup
