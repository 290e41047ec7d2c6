#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/user_defaults.h"
#include "platform/settings.h"
#include "app/startup.h"
#include "support/process.h"
#include "support/spawn.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

const std::string PROGRAM = std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop";

// Runs the program with a private home folder and nothing else of this environment. Without a display
// GTK cannot start once the start-up steps are done: the program then stops with 101 and the shell's error.
class StartupRun : public testing::Test {
protected:
    support::TempDir dir;
    std::string home = dir / "home";
    std::string log = dir / "home/.local/state/Dovrel/dovrel.log";
    std::string settings_file = dir / "home/.config/Dovrel/desktop-settings.json";
    std::string entry = dir / "home/.config/autostart/be.dovrel.desktop.desktop";
    std::string defaults = dir / "home/.config/Dovrel/user-defaults.ini";

    support::RunResult start(std::optional<std::string> site, std::vector<std::string> extra_args = {}) {
        std::map<std::string, std::string> env{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
        if (site) env["DOVREL_SITE_URL"] = *site;
        std::vector<std::string> argv{PROGRAM};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        return support::run(argv, env);
    }
    // The start-up steps ran, and the stop came where the application is built.
    static bool stopped_at_the_display(const support::RunResult& r) {
        return r.exit_code == 101 && r.err.find("error while building the Dovrel desktop app: ") != std::string::npos;
    }
};

TEST_F(StartupRun, AddressThatIsNotAbsoluteStopsWith101BeforeAnythingElse) {
    for (std::string bad : {"example.org", "", "/relative/path", "https://exa mple.org"}) {
        auto r = start(bad);
        EXPECT_EQ(r.exit_code, 101) << bad;
        EXPECT_EQ(r.err.rfind("DOVREL_SITE_URL must be an absolute URL: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        EXPECT_EQ(support::read_file(log), "");                   // not in the log file
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(std::filesystem::exists(defaults));
}

// FIFOs in place of the files read before the shell is built: nothing waits for a writer, the start goes on
// to the display, and the log says which files were skipped, all but the settings, which are read silently.
TEST_F(StartupRun, FifosInPlaceOfTheFilesItReadsHoldNothingUp) {
    std::filesystem::create_directories(home + "/.config/Dovrel");
    const std::pair<std::string, bool> fifos[] = {{settings_file, false}, {defaults, true}};  // logged or not
    for (const auto& [path, logged] : fifos) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    support::Process app({PROGRAM}, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}, dir.path());
    const auto code = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "still starting: " << app.output();
    EXPECT_EQ(*code, 101) << app.output();
    EXPECT_NE(app.output().find("error while building the Dovrel desktop app: "), std::string::npos) << app.output();
    for (const auto& [path, logged] : fifos) {
        const std::string line = " INFO  file skipped: " + path + ": a FIFO, not a regular file\n";
        EXPECT_EQ(app.output().find(line) != std::string::npos, logged) << path << ": " << app.output();
    }
}

TEST_F(StartupRun, ValidAddressIsLoggedAndTheLoginItemRegisteredOnce) {
    auto r = start("http://127.0.0.1:5173");
    ASSERT_TRUE(stopped_at_the_display(r)) << r.exit_code << r.err;
    const std::string line = " INFO  dovrel-desktop 0.1.0 loading http://127.0.0.1:5173/ (at login: false)\n";
    EXPECT_NE(support::read_file(log).find(line), std::string::npos) << support::read_file(log);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;

    // The login item points at this program, and the settings record it.
    EXPECT_NE(support::read_file(entry).find("Exec=\"" + PROGRAM + "\" --autostart\n"), std::string::npos);
    EXPECT_NE(support::read_file(settings_file).find("\"autostart_registered\": true"), std::string::npos);
    EXPECT_NE(support::read_file(defaults).find("WebContinuousSpellCheckingEnabled=true"), std::string::npos);

    // Recorded: a removed entry is not made again. A spell-checking value of the user's stays.
    std::filesystem::remove(entry);
    support::write_file(defaults, "[Defaults]\nWebContinuousSpellCheckingEnabled=false\n");
    r = start(std::nullopt, {"--autostart"});
    ASSERT_TRUE(stopped_at_the_display(r)) << r.exit_code << r.err;
    EXPECT_NE(support::read_file(log).find(" loading https://app.dovrel.example/ (at login: true)\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(support::read_file(defaults), "[Defaults]\nWebContinuousSpellCheckingEnabled=false\n");
}

TEST_F(StartupRun, LoggedAddressCarriesNoCredentialsOrQuery) {
    auto r = start("https://user:secret@app.dovrel.example/x?token=abc#f");
    ASSERT_TRUE(stopped_at_the_display(r)) << r.exit_code << r.err;
    std::string text = support::read_file(log);
    EXPECT_NE(text.find(" loading https://app.dovrel.example/x (at login: false)"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);
}

TEST_F(StartupRun, WithoutADisplayTheAppIsNotBuiltAndStopsWith101) {
    // A miscased or single-dash flag is not "--autostart", and an unknown option stops nothing either.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--AUTOSTART", "-autostart", "--foo"}}) {
        auto r = start("http://127.0.0.1:5173", args);
        ASSERT_TRUE(stopped_at_the_display(r)) << r.exit_code << r.err;
        EXPECT_NE(r.err.find("error while building the Dovrel desktop app: Cannot open display"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Unknown option"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" (at login: false)\n"), std::string::npos) << r.err;
    }
}

TEST(Startup, SiteAddress) {
    EXPECT_EQ(app::startup::site_address(std::nullopt)->href(), "https://app.dovrel.example/");
    EXPECT_EQ(app::startup::site_address(std::string("bad\xff"))->href(), "https://app.dovrel.example/");
    EXPECT_EQ(app::startup::site_address(std::string("http://localhost:5173"))->href(), "http://localhost:5173/");
    EXPECT_EQ(app::startup::site_address(std::string("be.dovrel.desktop:x"))->href(), "be.dovrel.desktop:x");
    auto empty = app::startup::site_address(std::string(""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().rfind("DOVREL_SITE_URL must be an absolute URL: ", 0), 0u);
}

TEST(Startup, LoginItemOutcomes) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir / "config");
    const std::string file = platform::settings::file();

    platform::settings::Settings s;
    int calls = 0;
    {
        support::LogCapture err;
        app::startup::register_login_item(s, [&] {
            ++calls;
            return common::Status(common::unexpected("boom"));
        });
        EXPECT_NE(err.text().find(" INFO  start at login not set: boom\n"), std::string::npos);
    }
    EXPECT_FALSE(s.autostart_registered);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Registered, but the settings cannot be saved: the flag stays in memory for the next save.
    ASSERT_TRUE(support::write_file(dir / "config", "in the way"));
    {
        support::LogCapture err;
        app::startup::register_login_item(s, [&] {
            ++calls;
            return common::Status();
        });
        EXPECT_NE(err.text().find(" INFO  settings not saved: "), std::string::npos);
    }
    EXPECT_TRUE(s.autostart_registered);

    // Recorded: not looked at again.
    app::startup::register_login_item(s, [&] {
        ++calls;
        return common::Status();
    });
    EXPECT_EQ(calls, 2);
}

}  // namespace
