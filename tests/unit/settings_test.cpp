#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "app/window_state.h"
#include "platform/folders.h"
#include "platform/logging.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

using platform::settings::Settings;

const char DEFAULT_TEXT[] =
    "{\n"
    "  \"open_window_at_login\": true,\n"
    "  \"autostart_registered\": false,\n"
    "  \"workstation_declined\": false,\n"
    "  \"names_hidden_for\": [],\n"
    "  \"zoom\": 1.0\n"
    "}";

TEST(SettingsText, DefaultRecordIsExactly141Bytes) {
    EXPECT_EQ(platform::settings::to_text(Settings{}), DEFAULT_TEXT);
    EXPECT_EQ(platform::settings::to_text(Settings{}).size(), 141u);
}

TEST(SettingsText, NamesListAndEscapes) {
    Settings s;
    s.names_hidden_for = {"p1", "p2"};
    EXPECT_EQ(platform::settings::to_text(s),
              "{\n  \"open_window_at_login\": true,\n  \"autostart_registered\": false,\n"
              "  \"workstation_declined\": false,\n  \"names_hidden_for\": [\n    \"p1\",\n    \"p2\"\n  ],\n"
              "  \"zoom\": 1.0\n}");
    s.names_hidden_for = {std::string("q\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 14) + std::string(1, '\0')};
    EXPECT_NE(platform::settings::to_text(s).find("\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\""),
              std::string::npos);
}

TEST(SettingsText, ZoomFormsRoundTrip) {
    const std::pair<double, const char*> cases[] = {
        {1, "1.0"},         {3, "3.0"},           {1.25, "1.25"},   {0.5, "0.5"},
        {0, "0.0"},         {1e-5, "0.00001"},    {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},    {1.5e16, "1.5e+16"},  {1e-6, "1e-6"},   {-3, "-3.0"},
        {0.1, "0.1"},       {123.456, "123.456"}, {1.2345e-7, "1.2345e-7"}, {2.5e300, "2.5e+300"},
    };
    for (auto [value, text] : cases) {
        EXPECT_EQ(platform::settings::format_zoom(value), text) << value;
        EXPECT_EQ(std::stod(text), value);
    }
}

TEST(SettingsText, NonFiniteZoomIsNeverWritten) {
    // null would make the whole file unreadable at the next start; the default stands in.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Settings s;
        s.zoom = v;
        s.workstation_declined = true;
        auto back = platform::settings::from_text(platform::settings::to_text(s));
        ASSERT_TRUE(back) << v;
        EXPECT_EQ(back->zoom, 1.0);
        EXPECT_TRUE(back->workstation_declined);
    }
}

TEST(SettingsText, ReadingRules) {
    Settings def;
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    struct Case {
        std::string text;
        std::optional<Settings> expect;  // none: refused
    };
    const Case cases[] = {
        {"", std::nullopt},
        {" \t\r\n ", std::nullopt},
        {"{}", def},
        {"[]", def},
        {" {\"zoom\": 2} \n", with([](Settings& s) { s.zoom = 2; })},
        {"[false]", with([](Settings& s) { s.open_window_at_login = false; })},
        {"[false, true, true, [\"x\"], 0.75]", with([](Settings& s) {
             s.open_window_at_login = false;
             s.autostart_registered = true;
             s.workstation_declined = true;
             s.names_hidden_for = {"x"};
             s.zoom = 0.75;
         })},
        {"[true, false, false, [], 1.0, 6]", std::nullopt},
        {"{\"zoom\": 2, \"zoom\": 2}", std::nullopt},
        {"{\"Zoom\": 3}", def},
        {"{\"zoom\": null}", std::nullopt},
        {"{\"names_hidden_for\": null}", std::nullopt},
        {"{\"open_window_at_login\": 0}", std::nullopt},
        {"{\"open_window_at_login\": \"true\"}", std::nullopt},
        {"{\"names_hidden_for\": [\"a\", 1]}", std::nullopt},
        {"{\"names_hidden_for\": [\"a\", [\"b\"]]}", std::nullopt},
        {"{\"other\": {\"a\": [1, {\"b\": null}], \"c\": {}, \"a\": 2}, \"zoom\": 0.75}",
         with([](Settings& s) { s.zoom = 0.75; })},
        {"{\"zoom\": 2,}", std::nullopt},
        {"{\"zoom\": 2} x", std::nullopt},
        {"{\"zoom\": 2} {}", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"{\"names_hidden_for\": [\"\xff\"]}", std::nullopt},
        {"{\"zoom\": 1e400}", std::nullopt},
        // An unknown member is skipped whatever its number, however deep; a field never takes one that overflows.
        {"{\"other\": 1e400, \"zoom\": 2}", with([](Settings& s) { s.zoom = 2; })},
        {"{\"other\": [{\"a\": -1E+400, \"b\": \"1e400\"}], \"zoom\": 0.5}", with([](Settings& s) { s.zoom = 0.5; })},
        {"{\"other\": 1e400e5, \"zoom\": 2}", std::nullopt},  // no number: the text is not JSON
        {"{\"names_hidden_for\": [\"a\", 1e400]}", std::nullopt},
        {"{\"open_window_at_login\": 1e400}", std::nullopt},
        {"{\"zoom\": 1e-400}", with([](Settings& s) { s.zoom = 0; })},
        {"[true, false, false, [], 1e400]", std::nullopt},
        {"{\"zoom\": -3}", with([](Settings& s) { s.zoom = -3; })},
        {"{\"zoom\": 100}", with([](Settings& s) { s.zoom = 100; })},
        {"{\"zoom\": 2.5E-1}", with([](Settings& s) { s.zoom = 0.25; })},
        {"{\"names_hidden_for\": [\"b\", \"a\", \"b\"]}", with([](Settings& s) { s.names_hidden_for = {"b", "a", "b"}; })},
        {"{/* no */}", std::nullopt},
        {"\"text\"", std::nullopt},
        {"true", std::nullopt},
        {"{\"zoom\": [1]}", std::nullopt},
        {"[{}]", std::nullopt},
        {"{\"open_window_at_login\": false, \"x\": 1, \"x\": 2}", with([](Settings& s) { s.open_window_at_login = false; })},
        {"\f{}", std::nullopt},
        // The parser would end the text at a NUL byte and never see what follows.
        {std::string("{\"zoom\": 2.0}\0junk", 18), std::nullopt},
        {std::string("{}\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = platform::settings::from_text(c.text);
        EXPECT_EQ(got.has_value(), c.expect.has_value()) << c.text;
        if (got && c.expect) {
            EXPECT_EQ(*got, *c.expect) << c.text;
        }
    }
}

class SettingsFile : public testing::Test {
protected:
    support::TempDir dir;
    support::ScopedEnv env;
    std::string path;
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", dir / "config").set("HOME", dir / "home");
        path = dir / "config/Dovrel/desktop-settings.json";
    }
};

TEST_F(SettingsFile, LoadSaveAndPlace) {
    EXPECT_EQ(platform::settings::file(), path);
    EXPECT_EQ(Settings::load(), Settings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));  // loading creates nothing

    Settings s;
    s.names_hidden_for = {"b", "a", "b"};
    s.zoom = 1.5;
    ASSERT_TRUE(s.save());
    EXPECT_EQ(Settings::load(), s);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "config/Dovrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A refused file gives the defaults and is left as it is until a save replaces it.
    ASSERT_TRUE(support::write_file(path, "{\"zoom\": 2,}"));
    EXPECT_EQ(Settings::load(), Settings{});
    EXPECT_EQ(support::read_file(path), "{\"zoom\": 2,}");
    ASSERT_TRUE(Settings{}.save());
    EXPECT_EQ(support::read_file(path), DEFAULT_TEXT);

    // The user's own folder is used as the user made it, open to others or not.
    Settings changed;
    changed.zoom = 2;
    ASSERT_TRUE(changed.save());
    chmod((dir / "config/Dovrel").c_str(), 0775);
    EXPECT_EQ(Settings::load(), changed);
    chmod((dir / "config/Dovrel").c_str(), 0700);

    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::settings::file(), dir / "home/.config/Dovrel/desktop-settings.json");
}

// A dotfiles manager's link in place of the app's folder: the settings and the user defaults are read and
// saved in the folder it names, and the link stays.
TEST_F(SettingsFile, AFolderReachedThroughALinkIsTheFolderItNames) {
    const std::string kept = dir / "dotfiles/dovrel";
    std::filesystem::create_directories(kept);
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directory_symlink(kept, dir / "config/Dovrel");
    ASSERT_TRUE(support::write_file(kept + "/desktop-settings.json", R"({"zoom": 2})"));
    ASSERT_TRUE(support::write_file(kept + "/user-defaults.ini", "[Defaults]\nWebContinuousSpellCheckingEnabled=false\n"));
    EXPECT_EQ(Settings::load().zoom, 2);
    EXPECT_EQ(platform::user_defaults::get_bool(platform::user_defaults::SPELL_CHECKING), false);

    Settings changed;
    changed.zoom = 1.5;
    ASSERT_TRUE(changed.save());
    ASSERT_TRUE(platform::user_defaults::set_bool(platform::user_defaults::SPELL_CHECKING, true));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config/Dovrel"));
    EXPECT_EQ(support::read_file(kept + "/desktop-settings.json"), platform::settings::to_text(changed));
    EXPECT_EQ(Settings::load(), changed);
    EXPECT_EQ(platform::user_defaults::get_bool(platform::user_defaults::SPELL_CHECKING), true);
    // A save cut short there is cleaned up as anywhere.
    ASSERT_TRUE(support::write_file(kept + "/.desktop-settings.json.dovrel-tmp-a1B2c3", "{"));
    EXPECT_EQ(app::startup::remove_cut_short_saves(), 1);
}

// A dotfiles manager's link (here a chain: relative, then absolute) in place of one of the app's files: the
// regular file it names is read, and a save or a log line goes into it, whole, with the links kept; a link that
// names no file yet gets that file. A link to a FIFO is never opened: a save fails on it and the link stays.
TEST_F(SettingsFile, AFileReachedThroughALinkIsReadAndWrittenThrough) {
    const std::string folder = dir / "config/Dovrel";
    const std::string kept = dir / "dotfiles";
    ASSERT_TRUE(platform::folders::ensure_dir(folder));
    std::filesystem::create_directories(kept);
    std::filesystem::create_directories(dir / "links");
    struct LinkedFile {
        std::string name;
        std::string text;                                      // what the named file holds before
        bool save;                                             // a save replaces it whole; the log appends
        std::function<bool()> reads;                           // the app reads `text`; none for the log
        std::function<common::Status()> write;                 // a save, or a log line
        std::function<bool(const std::string& text)> written;  // the named file holds what was written
    };
    auto holds = [](std::string part) {
        return [part](const std::string& text) { return text.find(part) != std::string::npos; };
    };
    const std::string state_file = folder + "/.window-state.json";
    Settings changed;
    changed.zoom = 1.5;
    const LinkedFile files[] = {
        {"desktop-settings.json", R"({"zoom": 2})", true, [] { return Settings::load().zoom == 2; },
         [&] { return changed.save(); },
         [&](const std::string& text) { return text == platform::settings::to_text(changed); }},
        {".window-state.json", R"({"main":{"x":1,"y":2,"width":900,"height":700}})", true,
         [&] {
             auto g = app::window_state::load(state_file, "main");
             return g && g->width == 900;
         },
         [&] { return app::window_state::save(state_file, "main", {10, 20, 800, 600, false, true}); },
         holds(R"("width":800)")},
        {"user-defaults.ini", "[Defaults]\nWebContinuousSpellCheckingEnabled=false\n", true,
         [] { return platform::user_defaults::get_bool(platform::user_defaults::SPELL_CHECKING) == false; },
         [] { return platform::user_defaults::set_bool(platform::user_defaults::SPELL_CHECKING, true); },
         holds("WebContinuousSpellCheckingEnabled=true\n")},
        {"dovrel.log", "an earlier line\n", false, nullptr,
         [&] {
             platform::logging::FileLogger(folder + "/dovrel.log", false).log(platform::logging::Level::Info, "linked");
             return common::Status{};
         },
         holds(" INFO  linked\n")},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = folder + "/" + file.name;
        const std::string named = kept + "/" + file.name;
        const std::string hop = dir / ("links/" + file.name);
        ASSERT_TRUE(support::write_file(named, file.text));
        std::filesystem::create_symlink(named, hop);
        std::filesystem::create_symlink("../../links/" + file.name, path);
        auto links_kept = [&] { return std::filesystem::is_symlink(path) && std::filesystem::is_symlink(hop); };

        if (file.reads) {
            EXPECT_TRUE(file.reads());
        }
        struct stat before {}, after {};
        ASSERT_EQ(stat(named.c_str(), &before), 0);
        ASSERT_TRUE(file.write());
        EXPECT_TRUE(links_kept());
        const std::string text = support::read_file(named);
        EXPECT_TRUE(file.written(text)) << text;
        ASSERT_EQ(stat(named.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, file.save);  // a new file renamed in, or the same one
        if (!file.save) {
            EXPECT_EQ(text.rfind(file.text, 0), 0u) << text;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept), {}), 1);  // no temporary file left

        std::filesystem::remove(named);
        ASSERT_TRUE(file.write());
        EXPECT_TRUE(links_kept());
        EXPECT_TRUE(file.written(support::read_file(named)));

        std::filesystem::remove(named);
        ASSERT_EQ(mkfifo(named.c_str(), 0600), 0);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, named.c_str(), IN_OPEN), 0);
        auto saved = file.write();
        if (file.save) {
            EXPECT_FALSE(file.reads());
            EXPECT_EQ(saved.has_value() ? "" : saved.error(), "a FIFO, not a regular file");
        }
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0);
        close(watch);
        EXPECT_TRUE(links_kept());
        EXPECT_EQ(std::filesystem::status(named).type(), std::filesystem::file_type::fifo);
        std::filesystem::remove(named);
    }
    // A save cut short leaves its temporary file beside the file it replaces: through the link, beside the file
    // the link names; before there was a link, beside the link's path. The next start removes both, for every
    // file saved whole, and nothing of a file that is not.
    std::filesystem::create_directories(dir / "config/autostart");
    const std::pair<std::string, bool> leftovers[] = {
        {kept + "/.desktop-settings.json.dovrel-tmp-a1B2c3", true},
        {folder + "/.desktop-settings.json.dovrel-tmp-a1B2c3", true},
        {kept + "/..window-state.json.dovrel-tmp-a1B2c3", true},
        {folder + "/..window-state.json.dovrel-tmp-a1B2c3", true},
        {kept + "/.user-defaults.ini.dovrel-tmp-a1B2c3", true},
        {folder + "/.user-defaults.ini.dovrel-tmp-a1B2c3", true},
        {dir / "config/autostart/.be.dovrel.desktop.desktop.dovrel-tmp-a1B2c3", true},
        {kept + "/.dovrel.log.dovrel-tmp-a1B2c3", false},  // the log is appended to, never saved whole
    };
    for (const auto& [leftover, gone] : leftovers) ASSERT_TRUE(support::write_file(leftover, "{"));
    EXPECT_EQ(app::startup::remove_cut_short_saves(), 7);
    for (const auto& [leftover, gone] : leftovers) EXPECT_EQ(std::filesystem::exists(leftover), !gone) << leftover;
}

TEST_F(SettingsFile, FileInPlaceOfTheFolderFailsAndWritesNothing) {
    std::filesystem::create_directories(dir / "config");
    ASSERT_TRUE(support::write_file(dir / "config/Dovrel", "x"));
    auto saved = Settings{}.save();
    EXPECT_FALSE(saved);
    EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
    EXPECT_EQ(support::read_file(dir / "config/Dovrel"), "x");
}

TEST_F(SettingsFile, StateKeepsAFailedChangeForTheNextSave) {
    std::filesystem::create_directories(dir / "config");
    ASSERT_TRUE(support::write_file(dir / "config/Dovrel", "x"));
    platform::settings::SettingsState state(Settings{});
    EXPECT_FALSE(state.update([](Settings& s) { s.zoom = 1.25; }));
    EXPECT_EQ(state.get().zoom, 1.25);
    std::filesystem::remove(dir / "config/Dovrel");
    EXPECT_TRUE(state.update([](Settings& s) { s.workstation_declined = true; }));
    Settings loaded = Settings::load();
    EXPECT_EQ(loaded.zoom, 1.25);
    EXPECT_TRUE(loaded.workstation_declined);
}

// A save cut off part-way (the file size limit makes the write fail, or kills the writer) leaves the
// old file whole.
TEST_F(SettingsFile, InterruptedSaveLeavesTheOldFileWhole) {
    Settings old;
    old.zoom = 0.75;
    ASSERT_TRUE(old.save());
    const std::string before = support::read_file(path);

    Settings big;
    for (int i = 0; i < 200; ++i) big.names_hidden_for.push_back("practitioner-" + std::to_string(i));

    for (bool killed : {false, true}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
            rlimit limit{100, 100};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(big.save() ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 3);
        }
        EXPECT_EQ(support::read_file(path), before);
        EXPECT_EQ(Settings::load(), old);
    }
    // The failed save removed its temporary file; the killed one left its own, which the next start removes.
    auto others = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir / "config/Dovrel")) n += e.path() != path;
        return n;
    };
    EXPECT_EQ(others(), 1);
    EXPECT_EQ(app::startup::remove_cut_short_saves(), 1);
    EXPECT_EQ(others(), 0);
    EXPECT_EQ(Settings::load(), old);
}

// Something other than a small regular file in place of any file read from the settings' folder: the reader
// answers at once with what it gives for an unreadable file, and the log says once which file and why, but
// for the settings, whose loading logs nothing.
TEST_F(SettingsFile, AnythingButASmallRegularFileGivesTheDefaultsAndOneLogLineButNoneForTheSettings) {
    const std::string folder = dir / "config/Dovrel";
    ASSERT_TRUE(platform::folders::ensure_dir(folder));
    struct Reader {
        std::string name;
        std::string text;                     // a text the reader uses
        std::function<bool()> gives_default;  // true when it gives what it gives for an unreadable file
        bool logs;                            // whether it tells of a skipped file
    };
    const Reader readers[] = {
        {"desktop-settings.json", R"({"zoom": 2})", [] { return Settings::load() == Settings{}; }, false},
        {".window-state.json", R"({"main":{"x":1,"y":2,"width":900,"height":700}})",
         [&] { return !app::window_state::load(folder + "/.window-state.json", "main"); }, true},
        {"user-defaults.ini", "[Defaults]\nWebContinuousSpellCheckingEnabled=false\n",
         [] { return !platform::user_defaults::get_bool(platform::user_defaults::SPELL_CHECKING); }, true},
    };
    using Make = std::function<bool(const std::string& path, const std::string& text)>;
    const std::pair<std::string, Make> stand_ins[] = {
        {"a FIFO, not a regular file", [](auto& p, auto&) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"a device, not a regular file", [](auto& p, auto&) { return symlink("/dev/zero", p.c_str()) == 0; }},
        {"a folder, not a regular file", [](auto& p, auto&) { return mkdir(p.c_str(), 0700) == 0; }},
        // Line feeds are blanks to both formats: only the size makes the text unusable.
        {"larger than 1048576 bytes",
         [](auto& p, auto& text) { return support::write_file(p, std::string(1 << 20, '\n') + text); }},
    };
    for (const auto& reader : readers) {
        const std::string path = folder + "/" + reader.name;
        ASSERT_TRUE(support::write_file(path, reader.text));
        ASSERT_FALSE(reader.gives_default()) << reader.name;
        for (const auto& [why, make] : stand_ins) {
            std::filesystem::remove(path);
            ASSERT_TRUE(make(path, reader.text)) << path;
            support::LogCapture log;
            auto answer = std::async(std::launch::async, [&] { return reader.gives_default() && reader.gives_default(); });
            if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << reader.name << " as " << why << ": the reader hangs";
                // Writers that come and go end each read of the FIFO.
                while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                    close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
            }
            EXPECT_TRUE(answer.get()) << reader.name << " as " << why;
            if (reader.logs) {
                EXPECT_EQ(log.count(" INFO  file skipped: " + path + ": " + why + "\n"), 1u)
                    << reader.name << " as " << why << ": " << log.text();
            } else {
                EXPECT_EQ(log.text(), "") << reader.name << " as " << why;
            }
        }
        std::filesystem::remove(path);
    }
}

// Only a regular file is opened: a FIFO, a folder, or a link to a FIFO or to a terminal in the settings file's
// place is looked at and left alone, unopened (inotify sees every open of the file that the path leads to).
TEST_F(SettingsFile, NothingButARegularFileIsOpened) {
    const std::string folder = dir / "config/Dovrel";
    ASSERT_TRUE(platform::folders::ensure_dir(folder));
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string terminal_end = ptsname(terminal);
    using Make = std::function<bool()>;
    const std::pair<std::string, Make> stand_ins[] = {
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }},
        {"a folder", [&] { return mkdir(path.c_str(), 0700) == 0; }},
        {"a link to a FIFO", [&] { return symlink(fifo.c_str(), path.c_str()) == 0; }},
        {"a link to a terminal", [&] { return symlink(terminal_end.c_str(), path.c_str()) == 0; }},
        {"a regular file", [&] { return support::write_file(path, R"({"zoom": 2})"); }},
    };
    for (const auto& [what, make] : stand_ins) {
        std::filesystem::remove(path);
        ASSERT_TRUE(make()) << what;
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << what;  // a link is followed
        const Settings loaded = Settings::load();
        char events[4096];
        const bool opened = read(watch, events, sizeof events) > 0;
        close(watch);
        const bool regular = what == "a regular file";
        EXPECT_EQ(opened, regular) << what;
        EXPECT_EQ(loaded.zoom, regular ? 2.0 : 1.0) << what;
    }
    close(terminal);
}

// Only the app's own temporary files go: regular files of this user named exactly as a save names its temporary
// file, with the app's mark.
TEST_F(SettingsFile, StaleTemporaryFilesAreRemovedAndNothingElse) {
    ASSERT_TRUE(Settings{}.save());
    const std::string folder = dir / "config/Dovrel";
    ASSERT_TRUE(support::write_file(dir / "outside", "keep"));
    const std::pair<std::string, bool> entries[] = {
        {".desktop-settings.json.dovrel-tmp-a1B2c3", true},
        {".desktop-settings.json.dovrel-tmp-ZZZZZZ", true},
        {".desktop-settings.json.dovrel-tmp-a1B2c", false},    // five letters
        {".desktop-settings.json.dovrel-tmp-a1B2c3d", false},  // seven
        {".desktop-settings.json.dovrel-tmp-a1-2c3", false},   // not a letter or digit
        {"desktop-settings.json.dovrel-tmp-a1B2c3", false},    // no leading dot
        {".window-state.json.dovrel-tmp-a1B2c3", false},       // another file's
        {".desktop-settings.json.backup", false},              // the user's own copy, without the app's mark
        {".desktop-settings.json.a1B2c3", false},              // without the mark (an earlier version's temporary)
    };
    for (const auto& [name, gone] : entries) ASSERT_TRUE(support::write_file(folder + "/" + name, "{\"zoom\": 2"));
    std::filesystem::create_directory(folder + "/.desktop-settings.json.dovrel-tmp-dir123");
    std::filesystem::create_symlink(dir / "outside", folder + "/.desktop-settings.json.dovrel-tmp-link12");
    // Another user's file (only root can make one here).
    const std::string foreign = folder + "/.desktop-settings.json.dovrel-tmp-other1";
    ASSERT_TRUE(support::write_file(foreign, "x"));
    bool foreign_made = geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0;

    EXPECT_EQ(app::startup::remove_cut_short_saves(), foreign_made ? 2 : 3);
    EXPECT_EQ(std::filesystem::exists(foreign), foreign_made);
    for (const auto& [name, gone] : entries) EXPECT_EQ(std::filesystem::exists(folder + "/" + name), !gone) << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/.desktop-settings.json.dovrel-tmp-dir123"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/.desktop-settings.json.dovrel-tmp-link12"));
    EXPECT_EQ(support::read_file(dir / "outside"), "keep");
    EXPECT_EQ(support::read_file(path), DEFAULT_TEXT);

    // The user's own folder is the app's as the user made it, open to others or not.
    ASSERT_TRUE(support::write_file(folder + "/.desktop-settings.json.dovrel-tmp-q1w2e3", "x"));
    chmod(folder.c_str(), 0775);
    EXPECT_EQ(app::startup::remove_cut_short_saves(), 1);
    chmod(folder.c_str(), 0700);
    EXPECT_FALSE(std::filesystem::exists(folder + "/.desktop-settings.json.dovrel-tmp-q1w2e3"));
}

}  // namespace
