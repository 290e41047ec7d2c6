// The per-user install: a package unpacked into versions/<version> with `current` swapped, and hostile
// packages refused whole, leaving nothing installed and `current` where it was.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/install_folders.h"
#include "support/temp_env.h"
#include "updates/install.h"

namespace {

namespace fs = std::filesystem;

// One archive entry; `kind` is an AE_IF* type.
struct Entry {
    std::string path;
    unsigned kind = AE_IFREG;
    unsigned mode = 0644;
    std::string data;       // file contents
    std::string link;       // symlink target
    std::string hardlink;   // hard link target
    std::int64_t size = -1; // when set: a sparse file of this size, `data` its only data, at its start
};

// A .tar.gz written with libarchive, so that entries no `tar` would make can be had.
std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.kind);
        archive_entry_set_perm(entry, e.mode);
        if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.kind == AE_IFCHR || e.kind == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
        archive_entry_set_size(entry, e.kind == AE_IFREG && e.hardlink.empty() ? e.data.size() : 0);
        if (e.size >= 0) {
            archive_entry_set_size(entry, e.size);
            archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(a, entry);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

const std::vector<Entry> TREE = {
    {"bin", AE_IFDIR, 0755},
    {"bin/dovrel-desktop", AE_IFREG, 0755, "#!/bin/sh\necho new\n"},
    {"lib/dovrel-desktop/webext/libdovrel_webext.so", AE_IFREG, 0644, "ELF"},
    {"lib/dovrel-desktop/webext/current.so", AE_IFLNK, 0777, "", "libdovrel_webext.so"},
    {"share/doc/README", AE_IFREG, 0644, "read me"},
    {"share/doc/README.hard", AE_IFREG, 0644, "", "", "share/doc/README"},
};

std::vector<Entry> with(std::vector<Entry> extra) {
    std::vector<Entry> all = TREE;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

struct Root {
    support::TempDir dir;
    std::string root = dir / "data/dovrel-desktop";
    Root() {
        fs::create_directories(root + "/versions/0.1.0/bin");
        fs::create_directory_symlink("versions/0.1.0", root + "/current");
    }
    std::string current() const { return fs::read_symlink(root + "/current").string(); }
};

TEST(UpdateInstall, UnpacksTheTreeAndSwapsCurrentKeepingThePrevious) {
    Root r;
    auto installed = updates::install::install_package(r.root, "0.2.0", tar_gz(TREE));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(r.current(), "versions/0.2.0");
    EXPECT_TRUE(fs::exists(r.root + "/versions/0.1.0"));
    EXPECT_FALSE(fs::exists(r.root + "/versions/0.2.0.partial"));
    EXPECT_EQ(support::read_file(r.root + "/current/bin/dovrel-desktop"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(access((r.root + "/current/bin/dovrel-desktop").c_str(), X_OK), 0);
    EXPECT_EQ(support::read_file(r.root + "/current/share/doc/README.hard"), "read me");
    EXPECT_EQ(fs::read_symlink(r.root + "/current/lib/dovrel-desktop/webext/current.so"), "libdovrel_webext.so");

    // A leftover of an install that was cut short is replaced.
    fs::create_directories(r.root + "/versions/0.3.0.partial/junk");
    ASSERT_TRUE(updates::install::install_package(r.root, "0.3.0", tar_gz(TREE)));
    EXPECT_FALSE(fs::exists(r.root + "/versions/0.3.0/junk"));
    EXPECT_EQ(r.current(), "versions/0.3.0");
}

std::vector<std::string> versions(const Root& r) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(r.root + "/versions")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The tree `current` named when an install began stays whole beside the new one (an app started from it
// runs on, and its web processes load their extension from its lib/) and goes at the next install. A
// reinstall of the version `current` names goes to its other folder, and the next one back.
TEST(UpdateInstall, KeepsCurrentAndTheTreeItNamedBefore) {
    struct Step {
        const char* version;
        const char* current;            // the folder `current` names after it
        std::vector<std::string> kept;  // versions/ after it
        const char* leftover = "";      // a folder an install that was cut short left before it
    };
    const Step steps[] = {
        {"0.2.0", "0.2.0", {"0.1.0", "0.2.0"}},
        {"0.3.0", "0.3.0", {"0.2.0", "0.3.0"}, "0.2.5.partial"},
        {"0.3.0", "0.3.0~2", {"0.3.0", "0.3.0~2"}},
        {"0.4.0", "0.4.0", {"0.3.0~2", "0.4.0"}},
        {"0.4.0", "0.4.0~2", {"0.4.0", "0.4.0~2"}},
        {"0.4.0", "0.4.0", {"0.4.0", "0.4.0~2"}},
    };
    const std::string program = "/bin/dovrel-desktop";
    const std::string extension = "/lib/dovrel-desktop/webext/libdovrel_webext.so";
    Root r;
    fs::create_directories(r.root + "/versions/0.1.0/lib/dovrel-desktop/webext");
    support::write_file(r.root + "/versions/0.1.0" + program, "#!/bin/sh\n");
    support::write_file(r.root + "/versions/0.1.0" + extension, "ELF");
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.version) + " over " + r.current());
        if (*step.leftover) fs::create_directories(r.root + "/versions/" + step.leftover + "/bin");
        const std::string before = r.root + "/" + r.current();
        ASSERT_TRUE(updates::install::install_package(r.root, step.version, tar_gz(TREE)));
        EXPECT_EQ(r.current(), std::string("versions/") + step.current);
        EXPECT_EQ(versions(r), step.kept);
        EXPECT_TRUE(fs::is_regular_file(before + program));
        EXPECT_TRUE(fs::is_regular_file(before + extension));
    }
    // Failing to install removes nothing.
    EXPECT_FALSE(updates::install::install_package(r.root, "0.5.0", tar_gz({{"share/x", AE_IFREG, 0644, "x"}})));
    EXPECT_EQ(versions(r), (std::vector<std::string>{"0.4.0", "0.4.0~2"}));
    EXPECT_EQ(r.current(), "versions/0.4.0");
}

TEST(UpdateInstall, FilesGetTheirEntrysSizeAndNoWriteBitsForOthers) {
    struct Case {
        Entry entry;
        unsigned mode;  // as unpacked
    };
    const std::vector<Case> cases = {
        {{"bin/tool", AE_IFREG, 0777, "x"}, 0755},
        {{"share/open", AE_IFDIR, 01777}, 0755},
        {{"share/open/data", AE_IFREG, 0666, "x"}, 0644},
        {{"share/group", AE_IFREG, 0664, "x"}, 0644},
        {{"share/mine", AE_IFREG, 0400, "x"}, 0600},
    };
    std::vector<Entry> entries = TREE;
    for (const auto& c : cases) entries.push_back(c.entry);
    // A sparse file that ends in a hole: only its first block is stored in the archive.
    const std::string head(4096, 'h');
    const std::int64_t size = std::int64_t(4) << 20;
    entries.push_back({"share/sparse", AE_IFREG, 0644, head, "", "", size});
    Root r;
    auto installed = updates::install::install_package(r.root, "0.2.0", tar_gz(entries));
    ASSERT_TRUE(installed) << installed.error();

    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(lstat((r.root + "/versions/0.2.0/" + c.entry.path).c_str(), &st), 0) << c.entry.path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.entry.path;
    }
    const std::string sparse = support::read_file(r.root + "/versions/0.2.0/share/sparse");
    ASSERT_EQ(static_cast<std::int64_t>(sparse.size()), size);
    EXPECT_EQ(sparse.substr(0, head.size()), head);
    EXPECT_EQ(sparse.find_first_not_of('\0', head.size()), std::string::npos);
}

TEST(UpdateInstall, RefusesHostilePackagesWhole) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"absolute path", with({{"/tmp/dovrel-evil", AE_IFREG, 0644, "x"}}), "absolute path"},
        {"dot-dot", with({{"bin/../../evil", AE_IFREG, 0644, "x"}}), "\"..\" in the path"},
        {"absolute link", with({{"etc", AE_IFLNK, 0777, "", "/etc"}}), "a link that leads out of the tree"},
        {"link up", with({{"bin/up", AE_IFLNK, 0777, "", "../.."}}), "a link that leads out of the tree"},
        {"links that lead out together", with({{"a", AE_IFLNK, 0777, "", "."}, {"b", AE_IFLNK, 0777, "", "a/.."}}),
         "a link that leads out of the tree"},
        {"links that lead out together, other order", with({{"b", AE_IFLNK, 0777, "", "a/.."}, {"a", AE_IFLNK, 0777, "", "."}}),
         "a link that leads out of the tree"},
        {"hard link out", with({{"x", AE_IFREG, 0644, "", "", "../outside"}}), "a hard link to outside the tree"},
        {"write through a link", with({{"d", AE_IFLNK, 0777, "", "bin"}, {"d/x", AE_IFREG, 0644, "x"}}),
         "its folder is a link or a file"},
        {"character device", with({{"null", AE_IFCHR, 0666}}), "a device node"},
        {"block device", with({{"disk", AE_IFBLK, 0660}}), "a device node"},
        {"fifo", with({{"pipe", AE_IFIFO, 0644}}), "a FIFO"},
        {"set-user-id", with({{"bin/su", AE_IFREG, 04755, "x"}}), "set-id bits"},
        {"set-group-id", with({{"bin/sg", AE_IFREG, 02755, "x"}}), "set-id bits"},
        {"no program", {{"share/x", AE_IFREG, 0644, "x"}}, "the package holds no program bin/dovrel-desktop"},
        {"not an archive", {}, "the package is not a readable archive"},
    };
    for (const auto& c : cases) {
        Root r;
        const std::string package = c.entries.empty() ? std::string("not a tarball") : tar_gz(c.entries);
        auto installed = updates::install::install_package(r.root, "0.2.0", package);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().find(c.reason), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(r.current(), "versions/0.1.0") << c.name;
        EXPECT_FALSE(fs::exists(r.root + "/versions/0.2.0")) << c.name;
        EXPECT_FALSE(fs::exists(r.root + "/versions/0.2.0.partial")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/dovrel-evil")) << c.name;
        EXPECT_FALSE(fs::exists(r.dir / "evil")) << c.name;
    }
}

// Whoever can write to the program's folders, or put another folder in their place, can replace the program:
// the install root and versions/, after a link is followed, must be the user's own and closed to others'
// writes; every link on the way must be the user's or root's; every folder a name is looked up in on the way
// must be the user's or root's and closed to others' writes unless sticky. Else nothing is installed, changed
// or made. The tarball's install step takes the same cases (tests/integration/install_user_test.cpp).
TEST(UpdateInstall, RunsOnlyFromFoldersOfTheUsersOwnClosedToOthersWrites) {
    namespace folders = support::install_folders;
    for (const auto& c : folders::cases()) {
        if (c.step_only || (c.as_root && geteuid() != 0)) continue;  // only root can give a folder away
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const std::string data = dir / "data";
        const std::string folder = *c.folder ? data + "/" + c.folder : data;
        c.make(folder, dir / "elsewhere");
        const bool link = fs::is_symlink(folder);
        const folders::Snapshot before(dir.path());
        const std::string root = data + "/" + folders::ROOT;
        auto installed = updates::install::install_package(root, "0.2.0", tar_gz(TREE));
        const std::string refused = c.refused;
        const std::string which = refused == folders::ROOT ? "the install folder" : "versions/";
        EXPECT_EQ(installed ? "" : installed.error(), refused.empty() ? "" : "cannot use " + which + ": " + c.why);
        if (!refused.empty()) {
            EXPECT_EQ(before.changed(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(fs::is_symlink(folder), link);  // a link stays: the tree is in the folder it names
            EXPECT_EQ(support::read_file(root + "/current/bin/dovrel-desktop"), "#!/bin/sh\necho new\n");
        }
    }
}

TEST(UpdateInstall, TheLauncherIsTheStablePathUnderTheDataFolder) {
    support::ScopedEnv env;
    env.set("XDG_DATA_HOME", "/home/u/.local/share");
    EXPECT_EQ(updates::install::stable_launcher(), "/home/u/.local/share/dovrel-desktop/current/bin/dovrel-desktop");
}

}  // namespace
