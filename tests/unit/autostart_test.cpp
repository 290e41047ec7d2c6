/*
 * Exercises the login entry written by app::autostart, from the flag on the command line to the
 * errors for paths it refuses. The entry is read back the way a desktop would read it and the
 * resulting arguments are compared with the path that went in, so the tests do not depend on how
 * the quoting is done. XDG_CONFIG_HOME points into a temporary folder, which is where the entry is
 * then expected.
 */
#include <filesystem>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/autostart.h"
#include "support/spawn.h"
#include "support/temp_env.h"

namespace {

// The command that a desktop reads from the entry's Exec key: the value's string escapes, then the
// shell-like argument quoting, then "%%" as "%".
std::vector<std::string> exec_argv(const std::string& entry_file) {
    // Stays empty when the file, the key or the quoting cannot be read, so a broken entry fails
    // the caller's comparison.
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, entry_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) {
                std::string arg = *a;
                // Searching on from pos + 1 keeps the percent sign just produced from pairing with
                // the next one: "%%%%" becomes "%%", not "%".
                for (auto pos = arg.find("%%"); pos != std::string::npos; pos = arg.find("%%", pos + 1)) arg.erase(pos, 1);
                out.push_back(arg);
            }
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(kf);
    return out;
}

TEST(Autostart, FlagOnTheCommandLine) {
    using app::autostart::started_at_login;
    EXPECT_TRUE(started_at_login({"/usr/bin/dovrel-desktop", "--autostart"}));
    EXPECT_TRUE(started_at_login({"/usr/bin/dovrel-desktop", "-x", "--autostart", "--autostart"}));
    EXPECT_FALSE(started_at_login({"/usr/bin/dovrel-desktop"}));
    // The flag counts only as a whole argument in exactly this spelling.
    EXPECT_FALSE(started_at_login({"/usr/bin/dovrel-desktop", "--AUTOSTART", "--autostart=1", "-autostart"}));
    EXPECT_FALSE(started_at_login());  // the test program was not given the flag
}

TEST(Autostart, EntryRunsExactlyThePathWhateverItHolds) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir / "config");
    const std::string entry = dir / "config/autostart/be.dovrel.desktop.desktop";
    EXPECT_EQ(app::autostart::entry_path(), entry);

    // Each name aims at a layer of the escaping: blanks, quotes, dollars and backslashes at the
    // argument quoting, percent signs at the field codes of Exec, the line break at the string
    // escapes of the key file.
    const std::string names[] = {
        "plain",
        "with blanks  and\ttab",
        "dollar $HOME and ${X} and $(id)",
        "percent %U %f 100%",
        "quotes \" and ' and `id`",
        "back\\slash \\\\ and \\\" end\\",
        "shell ; & | > < * ? # ~ ( )",
        "équipe Ümlaut",
        "line\nbreak",
    };
    for (const auto& name : names) {
        std::filesystem::create_directories(dir / "bin");
        std::string exe = dir / ("bin/" + name);
        ASSERT_TRUE(support::write_file(exe, "#!/bin/sh\n"));
        ASSERT_TRUE(app::autostart::enable_for(exe)) << name;
        EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{exe, "--autostart"})) << name;
        auto validated = support::run({"desktop-file-validate", entry});
        EXPECT_EQ(validated.exit_code, 0) << name;
        // The validator can print warnings and still exit with 0, so its output must be empty too.
        EXPECT_EQ(validated.out + validated.err, "") << name;
    }
    // Writing it again replaces it with the same content.
    std::string exe = dir / "bin/plain";
    ASSERT_TRUE(app::autostart::enable_for(exe));
    std::string first = support::read_file(entry);
    ASSERT_TRUE(app::autostart::enable_for(exe));
    EXPECT_EQ(support::read_file(entry), first);
}

TEST(Autostart, Errors) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir / "config");
    EXPECT_EQ(app::autostart::enable_for(dir / "missing").error(), "app path doesn't exist: " + (dir / "missing"));
    ASSERT_TRUE(support::write_file(dir / "exe", "x"));
    {
        // The file does exist in the current directory, so the refusal is about the relative path
        // and not about a missing file.
        support::ScopedCwd cwd(dir.path());
        EXPECT_EQ(app::autostart::enable_for("exe").error(), "app path is not absolute: exe");
    }
    // The byte 0xFF never occurs in UTF-8, so this path exists but is not valid text.
    ASSERT_TRUE(support::write_file(dir / "bad\xff", "x"));
    EXPECT_EQ(app::autostart::enable_for(dir / "bad\xff").error(), "start at login is not supported here");

    // A file where the autostart folder belongs: the system's error, nothing written.
    ASSERT_TRUE(support::write_file(dir / "config", "x"));
    auto blocked = app::autostart::enable_for(dir / "exe");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("Not a directory"), std::string::npos) << blocked.error();
}

}  // namespace
