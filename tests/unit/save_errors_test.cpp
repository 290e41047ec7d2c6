// What a page and the log are told when a save fails: the system's error text alone, never a path (a
// page has no business knowing the user's folders, and their names say who the user is).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/startup.h"
#include "common/json.h"
#include "notifications/notifications.h"
#include "offline_cache/file.h"
#include "offline_cache/key.h"
#include "offline_cache/offline_cache.h"
#include "platform/keychain.h"
#include "platform/settings.h"
#include "shell/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

const char* const BASE = "http://127.0.0.1:9";

TEST(SaveErrors, AFileWhereTheFolderBelongsGivesTheSystemsTextAlone) {
    support::TempDir home;
    support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", home / "config");
    env.set("XDG_DATA_HOME", home / "data");
    // A file stands where the app's settings folder and its data folder belong.
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "data");
    ASSERT_TRUE(support::write_file(home / "config/Dovrel", "in the way"));
    ASSERT_TRUE(support::write_file(home / "data/Dovrel", "in the way"));
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    testing::FakeApp app;
    app.state().manage(std::make_shared<platform::settings::SettingsState>(platform::settings::Settings{}));

    struct Case {
        const char* what;
        std::function<std::string()> fail;  // the error the page gets; empty when it reaches no page
        const char* page;
        const char* line;  // the log line it leaves; empty: none looked for
    };
    const Case cases[] = {
        {"setNotificationNames (the settings saved)",
         [&] {
             (void)keychain->save(std::string(BASE) + " notifications",
                                  R"({"token":"tok","practitionerId":"p-ann","language":"nl"})");
             notifications::Options options;
             options.keychain = keychain;
             options.remote = notifications::Remote{};
             auto n = notifications::Notifications::create(BASE, options);
             EXPECT_TRUE(n && (*n)->registration());
             if (!n) return std::string();
             auto shown = (*n)->set_show_names(app, false);
             return shown ? std::string("saved") : shown.error();
         },
         "Not a directory", ""},
        {"offlineCache.write",
         [&] {
             offline_cache::OfflineCache cache(
                 offline_cache::file_for(BASE),
                 std::make_unique<offline_cache::OsKeyStore>(keychain, offline_cache::account_for(BASE)));
             cache.wipe("A");
             return cache.write(common::json::Json{{"user", {{"id", "A"}}}}).error();
         },
         "Not a directory", "offline cache not written: Not a directory\n"},
        {"a settings save that the log tells of (start-up's, after the login item)",
         [&] {
             platform::settings::Settings settings;
             app::startup::register_login_item(settings, [] { return common::Status(); });
             return std::string();
         },
         "", "settings not saved: Not a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::LogCapture log;
        EXPECT_EQ(c.fail(), c.page);
        if (*c.line) {
            EXPECT_EQ(log.count(c.line), 1u) << log.text();
        }
    }
}

}  // namespace
