#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/logging.h"
#include "platform/folders.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

using namespace std::chrono;
using platform::logging::Level;

system_clock::time_point at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(LogLine, Format) {
    auto t = at(2026, 12, 14, 19, 22, 52, 999);  // fractions are cut, never rounded
    EXPECT_EQ(platform::logging::format_line(Level::Info, t, "hello"), "2026-12-14T19:22:52Z INFO  hello\n");
    EXPECT_EQ(platform::logging::format_line(Level::Warn, t, "w"), "2026-12-14T19:22:52Z WARN  w\n");
    EXPECT_EQ(platform::logging::format_line(Level::Error, t, "e"), "2026-12-14T19:22:52Z ERROR e\n");
    EXPECT_EQ(platform::logging::format_line(Level::Info, t, "a\nb"), "2026-12-14T19:22:52Z INFO  a\nb\n");
    EXPECT_EQ(platform::logging::format_line(Level::Debug, t, "x"), "");
    EXPECT_EQ(platform::logging::format_line(Level::Trace, t, "x"), "");
    // The message starts at the 28th character whatever the level.
    for (Level l : {Level::Info, Level::Warn, Level::Error}) {
        EXPECT_EQ(platform::logging::format_line(l, at(2001, 2, 3, 4, 5, 6), "M").find('M'), 27u);
    }
}

TEST(LogLine, LongMessagesAreCutAtACharacterAndSayHowMuchWasLeftOut) {
    using platform::logging::MAX_MESSAGE;
    auto t = at(2026, 12, 14, 19, 22, 52);
    const std::string prefix = "2026-12-14T19:22:52Z INFO  ";
    const std::string exact(MAX_MESSAGE, 'a');
    EXPECT_EQ(platform::logging::format_line(Level::Info, t, exact), prefix + exact + "\n");
    EXPECT_EQ(platform::logging::format_line(Level::Info, t, exact + "bc"), prefix + exact + " [2 bytes left out]\n");
    // A two-byte character across the limit goes whole to the part left out.
    const std::string split = std::string(MAX_MESSAGE - 1, 'a') + "\xC3\xA9z";
    EXPECT_EQ(platform::logging::format_line(Level::Info, t, split),
              prefix + std::string(MAX_MESSAGE - 1, 'a') + " [3 bytes left out]\n");
    const std::string huge(50u << 20, 'x');
    EXPECT_EQ(platform::logging::format_line(Level::Warn, t, huge).size(),
              prefix.size() + MAX_MESSAGE + std::string(" [52424704 bytes left out]\n").size());
}

TEST(LogFile, PathFollowsStateFolderOrPrivateFallback) {
    support::ScopedEnv env;
    env.set("HOME", "/home/u").unset("XDG_STATE_HOME");
    EXPECT_EQ(platform::logging::log_file(), "/home/u/.local/state/Dovrel/dovrel.log");
    env.set("XDG_STATE_HOME", "/s");
    EXPECT_EQ(platform::logging::log_file(), "/s/Dovrel/dovrel.log");
    env.set("XDG_STATE_HOME", "relative/ignored");
    EXPECT_EQ(platform::logging::log_file(), "/home/u/.local/state/Dovrel/dovrel.log");
    EXPECT_EQ(platform::logging::rotated("/a/dovrel.log", 1), "/a/dovrel.log.1");
    EXPECT_EQ(platform::logging::rotated("/a/dovrel.log", 2), "/a/dovrel.log.2");
}

TEST(FileLogger, WritesLinesDropsDebugAndEchoesOnlyWhenAsked) {
    support::TempDir dir;
    std::string path = dir / "logs/sub/dovrel.log";
    {
        support::LogCapture err;
        platform::logging::FileLogger quiet(path, false);
        quiet.log(Level::Info, "one");
        quiet.log(Level::Debug, "hidden");
        quiet.log(Level::Trace, "hidden");
        EXPECT_EQ(err.text(), "");
    }
    {
        support::LogCapture err;
        platform::logging::FileLogger loud(path, true);
        loud.log(Level::Error, "two");
        loud.log(Level::Debug, "hidden");
        std::string echoed = err.text();
        EXPECT_NE(echoed.find(" ERROR two\n"), std::string::npos);
        EXPECT_EQ(echoed.find("hidden"), std::string::npos);
    }
    std::string text = support::read_file(path);
    EXPECT_NE(text.find(" INFO  one\n"), std::string::npos);
    EXPECT_NE(text.find(" ERROR two\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "logs/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileLogger, FirstInstallationStaysTheProcessLogger) {
    support::TempDir dir;
    // The process logger stays for the process's life: installed in a child, so the other tests of this
    // program keep their log on the standard error.
    EXPECT_EXIT(
        {
            platform::logging::FileLogger::install(dir / "first/dovrel.log", false);
            platform::logging::FileLogger::install(dir / "second/dovrel.log", false);
            platform::logging::info("through the facade {}", 1);
            platform::logging::debug("not kept {}", 2);
            platform::logging::flush();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string text = support::read_file(dir / "first/dovrel.log");
    EXPECT_NE(text.find(" INFO  through the facade 1\n"), std::string::npos);
    EXPECT_EQ(text.find("not kept"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "second/dovrel.log"));
}

// Through a link at the log's path (one that names no file yet), the file it names turns over in its own
// folder, and the link keeps naming the live log.
TEST(FileLogger, RotatesPastThresholdKeepingTwoGenerations) {
    const std::string line_of_40 = platform::logging::format_line(Level::Info, system_clock::now(), std::string(12, 'x'));
    ASSERT_EQ(line_of_40.size(), 40u);
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "through a link" : "the file itself");
        support::TempDir dir;
        const std::string path = dir / "dovrel.log";
        const std::string file = linked ? dir / "dotfiles/dovrel.log" : path;
        if (linked) {
            std::filesystem::create_directory(dir / "dotfiles");
            std::filesystem::create_symlink("dotfiles/dovrel.log", path);
        }
        platform::logging::FileLogger logger(path, false, 80);
        auto size = [](const std::string& p) { return std::filesystem::file_size(p); };

        logger.log(Level::Info, std::string(12, 'a'));
        logger.log(Level::Info, std::string(12, 'b'));
        EXPECT_EQ(size(file), 80u);
        logger.log(Level::Info, std::string(12, 'c'));  // exactly at the threshold: no rotation
        EXPECT_EQ(size(file), 120u);
        EXPECT_FALSE(std::filesystem::exists(platform::logging::rotated(file, 1)));

        logger.log(Level::Info, std::string(12, 'd'));  // past it: the line opens a new file
        EXPECT_EQ(size(file), 40u);
        EXPECT_EQ(size(platform::logging::rotated(file, 1)), 120u);
        EXPECT_FALSE(std::filesystem::exists(platform::logging::rotated(file, 2)));

        for (char c : std::string("efg")) logger.log(Level::Info, std::string(12, c));
        logger.log(Level::Info, std::string(12, 'h'));  // second rotation
        for (char c : std::string("ijk")) logger.log(Level::Info, std::string(12, c));
        logger.log(Level::Info, std::string(12, 'l'));  // third: the oldest generation is gone
        EXPECT_NE(support::read_file(path).find("llll"), std::string::npos);
        EXPECT_NE(support::read_file(platform::logging::rotated(file, 1)).find("hhhh"), std::string::npos);
        EXPECT_NE(support::read_file(platform::logging::rotated(file, 2)).find("dddd"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(platform::logging::rotated(file, 3)));
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(platform::folders::parent_of(file)))
            files += e.is_regular_file();
        EXPECT_EQ(files, 3);
        EXPECT_EQ(std::filesystem::is_symlink(path), linked);
    }
}

TEST(FileLogger, UsesTheFileAsSoonAsItCanBeOpened) {
    support::TempDir dir;
    // A file stands where the log folder should be: lines reach the standard error only.
    ASSERT_TRUE(support::write_file(dir / "logs", "in the way"));
    std::string path = dir / "logs/dovrel.log";
    support::LogCapture err;
    platform::logging::FileLogger logger(path, true);
    logger.log(Level::Info, "lost for the file");
    std::filesystem::remove(dir / "logs");
    logger.log(Level::Info, "kept");
    std::string echoed = err.text();
    EXPECT_NE(echoed.find("lost for the file"), std::string::npos);
    std::string text = support::read_file(path);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find(" INFO  kept\n"), std::string::npos);
}

TEST(FileLogger, RefusesFoldersAndFilesThatAreNotOurs) {
    support::TempDir dir;
    // The private fallback open to anyone: nothing is written there.
    support::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", dir / "runtime");
    const std::string shared = platform::folders::private_fallback();
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 0777);
    platform::logging::FileLogger in_shared(shared + "/dovrel.log", false);
    in_shared.log(Level::Info, "x");
    EXPECT_FALSE(std::filesystem::exists(shared + "/dovrel.log"));

    // Closed to others, the fallback is used, but never through a link in the log file's place.
    chmod(shared.c_str(), 0700);
    ASSERT_TRUE(support::write_file(dir / "target", "kept"));
    std::filesystem::create_symlink(dir / "target", shared + "/dovrel.log");
    platform::logging::FileLogger via_link(shared + "/dovrel.log", false);
    via_link.log(Level::Info, "x");
    EXPECT_EQ(support::read_file(dir / "target"), "kept");
    EXPECT_TRUE(std::filesystem::is_symlink(shared + "/dovrel.log"));
}

TEST(Folders, BaseFoldersAndPrivateFallback) {
    using platform::folders::Kind;
    support::ScopedEnv env;
    env.set("HOME", "/h").unset("XDG_CONFIG_HOME").unset("XDG_DATA_HOME").unset("XDG_CACHE_HOME");
    EXPECT_EQ(platform::folders::app_dir(Kind::Config), "/h/.config/Dovrel");
    EXPECT_EQ(platform::folders::app_dir(Kind::Data), "/h/.local/share/Dovrel");
    EXPECT_EQ(platform::folders::app_dir(Kind::Cache), "/h/.cache/Dovrel");
    EXPECT_EQ(platform::folders::web_dir(Kind::Data), "/h/.local/share/dovrel-desktop/web");
    EXPECT_EQ(platform::folders::web_dir(Kind::Cache), "/h/.cache/dovrel-desktop");
    env.set("XDG_DATA_HOME", "/d");
    EXPECT_EQ(platform::folders::app_dir(Kind::Data), "/d/Dovrel");
    EXPECT_EQ(platform::folders::web_dir(Kind::Data), "/d/dovrel-desktop/web");
    env.set("XDG_RUNTIME_DIR", "/run/user/5");
    EXPECT_EQ(platform::folders::private_fallback(), "/run/user/5/Dovrel");
    env.unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::folders::private_fallback(), "/tmp/dovrel-" + std::to_string(getuid()));
}

// New folders are private. A folder of the user's own is used as the user made it, a link to one included;
// in the private fallback only a real folder of ours, closed to others, is.
TEST(Folders, EnsureDirCreatesPrivateFoldersAndTrustsOnlyTheUsersOwn) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", dir / "runtime");
    const std::string shared = platform::folders::private_fallback();
    ASSERT_EQ(shared, dir / "runtime/Dovrel");
    for (const std::string& base : {std::string(dir / "home"), shared}) {
        SCOPED_TRACE(base);
        const bool own = base != shared;
        EXPECT_TRUE(platform::folders::ensure_dir(base + "/a/b/c"));
        struct stat st {};
        ASSERT_EQ(stat((base + "/a/b").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(platform::folders::ensure_dir(base + "/a/b/c"));  // existing is fine

        ASSERT_TRUE(support::write_file(base + "/file", "x"));
        EXPECT_FALSE(platform::folders::ensure_dir(base + "/file"));
        EXPECT_FALSE(platform::folders::ensure_dir(base + "/file/below"));

        std::filesystem::create_directory_symlink(base + "/a", base + "/link");
        EXPECT_EQ(platform::folders::ensure_dir(base + "/link").has_value(), own);
        EXPECT_EQ(platform::folders::check_dir(base + "/link").has_value(), own);
        std::filesystem::create_directory(base + "/open");
        chmod((base + "/open").c_str(), 0777);
        EXPECT_EQ(platform::folders::ensure_dir(base + "/open").has_value(), own);

        // A private folder is closed to others even when it was there, readable, before; through a link,
        // the folder it names is, and the link stays.
        std::filesystem::create_directory(base + "/readable");
        chmod((base + "/readable").c_str(), 0755);
        EXPECT_TRUE(platform::folders::ensure_private_dir(base + "/readable"));
        ASSERT_EQ(stat((base + "/readable").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        chmod((base + "/a").c_str(), 0755);
        EXPECT_EQ(platform::folders::ensure_private_dir(base + "/link").has_value(), own);
        ASSERT_EQ(stat((base + "/a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, own ? 0700u : 0755u);
        EXPECT_TRUE(std::filesystem::is_symlink(base + "/link"));
    }
}

}  // namespace

namespace {

TEST(RedactUrl, KeepsNoCredentialsQueryOrFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@app.dovrel.example:8443/path/x?token=abc#frag", "https://app.dovrel.example:8443/path/x"},
        {"https://app.dovrel.example", "https://app.dovrel.example/"},
        {"http://127.0.0.1:5173/a?b", "http://127.0.0.1:5173/a"},
        {"file:///home/u/doc.pdf?x", "file:///home/u/doc.pdf"},
        {"be.dovrel.desktop://auth/social?provider=x&code=SECRET", "be.dovrel.desktop://auth/social"},
        {"mailto:someone@example.org?subject=x", "mailto:someone@example.org"},
        {"blob:https://app.dovrel.example/1234#dovrel-print", "blob:https://app.dovrel.example/1234"},
        {"data:text/html;base64,PGh0bWw+", "data:text/html (8 bytes)"},
        {"data:,hello", "data: (5 bytes)"},
        {"not a url ?secret", "(not a URL, 17 bytes)"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(platform::logging::redact_url(in), out) << in;
}

TEST(RedactUrl, IfNeededKeepsAPlainAddressAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.dovrel.example", "https://app.dovrel.example"},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
        {"https://user:secret@api.dovrel.example", "https://api.dovrel.example/"},
        {"https://api.dovrel.example?key=secret", "https://api.dovrel.example/"},
        {"not a url ?secret", "(not a URL, 17 bytes)"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(platform::logging::redact_url_if_needed(in), out) << in;
}

}  // namespace
