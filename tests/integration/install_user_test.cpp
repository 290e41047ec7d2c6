// The install step that a release tarball carries (packaging/install-user, put at the tree's top as
// `install` by scripts/package), run on a small release tree: the per-user layout, the `current` link,
// the desktop entry by the stable path, the icons in the user's theme, a second version beside the first
// and the oldest removed by a third, a reinstall beside the running tree, its syncs, an install killed at
// each step, and the paths and folders it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/install_folders.h"
#include "support/process.h"
#include "support/spawn.h"
#include "support/syscall_trace.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

// A release tree as scripts/package lays it out, for `version`; without the icons when `icons` is false.
std::string release_tree(const support::TempDir& dir, const std::string& version, bool icons = true) {
    const std::string tree = dir / ("release-" + version);
    fs::create_directories(tree + "/bin");
    fs::create_directories(tree + "/share/dovrel-desktop");
    fs::create_directories(tree + "/share/applications");
    support::write_file(tree + "/bin/dovrel-desktop", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(tree + "/bin/dovrel-desktop", fs::perms::owner_all);
    fs::create_directories(tree + "/lib/dovrel-desktop/webext");
    support::write_file(tree + "/lib/dovrel-desktop/webext/libdovrel_webext.so", "ELF");
    support::write_file(tree + "/share/dovrel-desktop/version", version + "\n");
    fs::copy_file(std::string(DOVREL_SOURCE_DIR) + "/packaging/be.dovrel.desktop.desktop",
                  tree + "/share/applications/be.dovrel.desktop.desktop");
    fs::copy_file(std::string(DOVREL_SOURCE_DIR) + "/packaging/install-user", tree + "/install");
    if (!icons) return tree;
    fs::create_directories(tree + "/share/icons");
    fs::copy(std::string(DOVREL_SOURCE_DIR) + "/packaging/icons/hicolor", tree + "/share/icons/hicolor",
             fs::copy_options::recursive);
    return tree;
}

std::map<std::string, std::string> environment(const std::string& home, const std::string& data) {
    auto env = support::Process::current_environment();
    env["HOME"] = home;
    if (data.empty()) env.erase("XDG_DATA_HOME");
    else env["XDG_DATA_HOME"] = data;
    return env;
}

support::RunResult install(const std::string& tree, const std::string& home, const std::string& data) {
    return support::run({tree + "/install"}, environment(home, data));
}

std::vector<std::string> versions(const std::string& root) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root + "/versions")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    return left;
}

TEST(InstallStep, SetsUpThePerUserLayoutAndADesktopEntryByTheStablePath) {
    support::TempDir dir;
    const std::string home = dir / "home";
    fs::create_directories(home);
    const std::string root = home + "/.local/share/dovrel-desktop";
    const std::string launcher = root + "/current/bin/dovrel-desktop";

    // Without XDG_DATA_HOME the data folder is ~/.local/share.
    auto first = install(release_tree(dir, "0.1.0"), home, "");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "installed Dovrel 0.1.0: " + launcher + "\n");
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.1.0");
    EXPECT_EQ(support::run({launcher}).out, "0.1.0\n");
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string entry_path = home + "/.local/share/applications/be.dovrel.desktop.desktop";
    const std::string entry = support::read_file(entry_path);
    EXPECT_NE(entry.find("\nExec=\"" + launcher + "\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("x-scheme-handler/be.dovrel.desktop"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Exec=dovrel-desktop"), std::string::npos);
    // The icons the package installs, in the user's hicolor theme: the dash shows the entry's icon.
    const std::string source_icons = std::string(DOVREL_SOURCE_DIR) + "/packaging/icons/hicolor";
    int icons = 0;
    for (const auto& e : fs::recursive_directory_iterator(source_icons)) {
        if (!e.is_regular_file()) continue;
        ++icons;
        const std::string installed =
            home + "/.local/share/icons/hicolor/" + fs::relative(e.path(), source_icons).string();
        EXPECT_EQ(support::read_file(installed), support::read_file(e.path())) << installed;
        EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << installed;
    }
    EXPECT_GT(icons, 0);

    // A newer version takes `current`; the earlier one stays, no partial folder or spare link is left.
    auto second = install(release_tree(dir, "0.2.0"), home, home + "/.local/share");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.2.0");
    EXPECT_EQ(support::run({launcher}).out, "0.2.0\n");
    EXPECT_EQ(versions(root), (std::vector<std::string>{"0.1.0", "0.2.0"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/current.next")));

    // A third keeps the one before it and removes the oldest; every file and folder reaches the disk
    // before the tree is renamed in.
    const std::string third = release_tree(dir, "0.3.0");
    const auto calls = support::file_calls({third + "/install"}, environment(home, ""));
    EXPECT_EQ(support::unsynced_steps(calls, root, "0.3.0"), std::vector<std::string>{}) << testing::PrintToString(calls.lines);
    EXPECT_EQ(support::run({launcher}).out, "0.3.0\n");
    EXPECT_EQ(versions(root), (std::vector<std::string>{"0.2.0", "0.3.0"}));

    // Run again while the app runs from versions/0.3.0: the reinstall goes beside it and leaves that tree
    // whole, where the app's web processes find their extension; the next install removes it.
    auto again = install(third, home, "");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.3.0~2");
    EXPECT_EQ(versions(root), (std::vector<std::string>{"0.3.0", "0.3.0~2"}));
    EXPECT_EQ(support::run({root + "/versions/0.3.0/bin/dovrel-desktop"}).out, "0.3.0\n");
    EXPECT_TRUE(fs::is_regular_file(root + "/versions/0.3.0/lib/dovrel-desktop/webext/libdovrel_webext.so"));
    auto fourth = install(release_tree(dir, "0.4.0", false), home, "");
    ASSERT_EQ(fourth.exit_code, 0) << fourth.err;
    EXPECT_EQ(versions(root), (std::vector<std::string>{"0.3.0~2", "0.4.0"}));
}

TEST(InstallStep, AnInstallKilledAtAnyStepLeavesTheOldOrTheNewProgram) {
    struct Case {
        const char* name;
        std::string before;  // the version installed first
        std::string after;   // the version whose install is killed
    };
    const Case cases[] = {
        {"a reinstall of the current version", "0.1.0", "0.1.0"},
        {"a newer version", "0.1.0", "0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const std::string home = dir / "home";
        const std::string launcher = home + "/.local/share/dovrel-desktop/current/bin/dovrel-desktop";
        // No icons: each would add points, and they are replaced one by one in any case.
        const std::string before = release_tree(dir, c.before, false);
        const std::vector<std::string> first = {before + "/install"};
        const std::vector<std::string> command = {(c.after == c.before ? before : release_tree(dir, c.after, false)) + "/install"};
        const auto env = environment(home, "");
        auto installed = [&] {
            fs::remove_all(home);
            fs::create_directories(home);
            return support::run(first, env).exit_code == 0;
        };

        // Every rename, removal, link and command the second install makes, found from a run to its end;
        // then one run killed on entering each of them in turn (strace's fault injection, counted in each
        // process of the step: a kill at the shell's process starts cuts it short between two commands),
        // after which the program must start and a new install must succeed.
        ASSERT_TRUE(installed());
        const auto points = support::entry_changes(command, env);
        ASSERT_FALSE(points.empty());
        for (const auto& point : points) {
            const std::string at = point.call + " #" + std::to_string(point.nth);
            ASSERT_TRUE(installed()) << at;
            support::run_killed_at(point, command, env);
            const auto started = support::run({launcher}).out;
            EXPECT_TRUE(started == c.before + "\n" || started == c.after + "\n") << "killed at " << at << ": " << started;
            EXPECT_EQ(support::run(command, env).exit_code, 0) << at;
            EXPECT_EQ(support::run({launcher}).out, c.after + "\n") << at;
        }
    }
}

TEST(InstallStep, RefusesWhatItCannotInstallSafely) {
    struct Case {
        const char* name;
        std::string version;      // the tree's version file
        std::string data_suffix;  // appended to the data folder
        const char* error;
    };
    const Case cases[] = {
        {"a version that is a path", "../x", "", "install: bad version"},
        {"a hidden version", ".hidden", "", "install: bad version"},
        {"a version with the reinstall folder's mark", "0.1.0~2", "", "install: bad version"},
        {"a data folder a desktop entry cannot carry", "0.1.0", "/we$rd", "holds characters a desktop entry cannot carry"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        const std::string tree = release_tree(dir, "0.1.0");
        support::write_file(tree + "/share/dovrel-desktop/version", c.version + "\n");
        const std::string data = dir / "data" + c.data_suffix;
        auto result = install(tree, dir.path(), data);
        EXPECT_NE(result.exit_code, 0) << c.name;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << ": " << result.err;
        EXPECT_FALSE(fs::exists(data + "/dovrel-desktop/current")) << c.name;
    }
}

// Whoever can write to the program's folders, or put another folder in their place, can replace the program
// the desktop entry starts, and whoever can write to the entry's or the icons' folders can change what it
// starts: those folders, after a link is followed, must be the user's own and closed to others' writes; every
// link on the way must be the user's or root's; every folder a name is looked up in on the way must be the
// user's or root's and closed to others' writes unless sticky. Else nothing is installed, changed or made.
TEST(InstallStep, InstallsOnlyIntoFoldersOfTheUsersOwnClosedToOthersWrites) {
    namespace folders = support::install_folders;
    for (const auto& c : folders::cases()) {
        if (c.as_root && geteuid() != 0) continue;  // only root can give a folder away
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const std::string data = dir / "data";
        const std::string folder = *c.folder ? data + "/" + c.folder : data;
        const std::string tree = release_tree(dir, "0.1.0");
        c.make(folder, dir / "elsewhere");
        const bool link = fs::is_symlink(folder);
        const folders::Snapshot before(dir.path());
        auto result = install(tree, dir.path(), data);
        EXPECT_EQ(result.err, *c.refused ? "install: cannot use " + data + "/" + c.refused + ": " + c.why + "\n" : "");
        if (*c.refused) {
            EXPECT_NE(result.exit_code, 0);
            EXPECT_EQ(before.changed(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(fs::is_symlink(folder), link);  // a link stays: the tree is in the folder it names
            EXPECT_EQ(support::run({data + "/dovrel-desktop/current/bin/dovrel-desktop"}).out, "0.1.0\n");
        }
    }
}

}  // namespace
