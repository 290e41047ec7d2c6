/*
 * Builds folder layouts on disk for install tests and tells what a step changed below a folder.
 * The makers in the unnamed namespace return or are functions of one shape, so they can be wrapped
 * in each other and stored in the table that `cases` hands out. A test runs a row's maker, takes a
 * `Snapshot`, runs the install and compares the outcome with the row's `refused` and `why`. The
 * snapshot has to come after the maker, or the maker's own folders would count as changes.
 */
#include "support/install_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "support/temp_env.h"

namespace support::install_folders {
namespace {

namespace fs = std::filesystem;

// `lchown` changes a link itself and not what it points to, which the cases with another user's
// link rest on. Giving a file away needs root, hence the rows' `as_root`. The assertion returns
// from this function only, so a maker that calls it runs on after a failure.
void give_away(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path; }

// The mode is set in a second step because the umask narrows the mode that folders are created
// with. Parents made on the way keep their default mode. The table's 0757 sets the write bit for
// others but not for the group, and 0770 the reverse, so each bit is tried alone.
Make mode(unsigned m) {
    return [m](const std::string& folder, const std::string&) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(m));
    };
}

// The wrapped maker must run first, since there is nothing to hand over before it. Around `linked`
// only the link changes owner: the folder it leads to stays the user's.
Make given_away(Make make) {
    return [make](const std::string& folder, const std::string& elsewhere) {
        make(folder, elsewhere);
        give_away(folder);
    };
}

// A link to `elsewhere` (mode m) in the folder's place.
Make linked(unsigned m) {
    return [m](const std::string& folder, const std::string& elsewhere) {
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms(m));
        // Creating a link makes just the last part of the path, so the parent has to exist
        // already.
        fs::create_directories(fs::path(folder).parent_path());
        fs::create_directory_symlink(elsewhere, folder);
    };
}

// A link in the folder's place that leads through a second link, another user's.
void chained(const std::string& folder, const std::string& elsewhere) {
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, elsewhere + "-hop");
    // Only the middle link changes hands: `folder` leads to the "-hop" link and that to
    // `elsewhere`, both ends being the user's. A check that looks at the first link and the final
    // folder alone would miss it.
    give_away(elsewhere + "-hop");
    fs::create_directories(fs::path(folder).parent_path());
    fs::create_directory_symlink(elsewhere + "-hop", folder);
}

// A link in the folder's place to a folder in `elsewhere`, which is open to others' writes.
void linked_into_open(const std::string& folder, const std::string& elsewhere) {
    fs::create_directories(elsewhere + "/in");
    // Just the parent is opened. The folder "in", where the link ends, keeps its default mode, so
    // the refusal has to come from looking above the target.
    fs::permissions(elsewhere, fs::perms(0777));
    fs::create_directories(fs::path(folder).parent_path());
    fs::create_directory_symlink(elsewhere + "/in", folder);
}

// The folder made first by another user, open to all, with a link of theirs at `temp` below it (the fixed
// temporary name an earlier install step wrote through) to a file of the user's.
Make theirs_with_a_link_at(const char* temp) {
    return [temp](const std::string& folder, const std::string& elsewhere) {
        fs::create_directories(elsewhere);
        // The file's text is what a write through the link would overwrite.
        ASSERT_TRUE(write_file(elsewhere + "/precious.txt", "the user's"));
        const fs::path link = fs::path(folder) / temp;
        fs::create_directories(link.parent_path());
        fs::create_symlink(elsewhere + "/precious.txt", link);
        give_away(link);
        // Climbs from the link's parent up to and including `folder`. For the icons row that is
        // apps, 48x48, hicolor and icons; for the applications row the parent is `folder` already,
        // so one round is enough. `folder` must come without a trailing slash, or the comparison
        // that ends the loop never holds.
        for (fs::path p = link.parent_path();; p = p.parent_path()) {
            fs::permissions(p, fs::perms(0777));
            give_away(p);
            if (p == fs::path(folder)) break;
        }
    };
}

}  // namespace

// The table is built on the first call and shared by later ones. Rows with an empty `refused` are
// layouts that must install. Where the data folder is at fault the refusal names the install
// folder, and `why` speaks of "its folder". The sticky bit decides between two rows: 0777 is
// refused and 01777 taken, unless the folder is another user's.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"the install folder open to others' writes", ROOT, mode(0757), ROOT, "writable by other users"},
        {"versions/ open to the group's writes", VERSIONS, mode(0770), VERSIONS, "writable by other users"},
        {"the install folder another user's", ROOT, given_away(mode(0755)), ROOT, "owned by another user", true},
        {"versions/ another user's", VERSIONS, given_away(mode(0755)), VERSIONS, "owned by another user", true},
        {"the install folder a link to a folder open to others", ROOT, linked(0777), ROOT, "writable by other users"},
        {"the install folder a link to a folder of the user's own", ROOT, linked(0700), "", ""},
        {"versions/ a link to a folder of the user's own", VERSIONS, linked(0755), "", ""},
        {"the data folder a link to a folder of the user's own", "", linked(0700), "", ""},
        {"the install folder another user's link to a folder of the user's own", ROOT, given_away(linked(0700)), ROOT,
         "a link on the way is owned by another user", true},
        {"versions/ another user's link to a folder of the user's own", VERSIONS, given_away(linked(0700)), VERSIONS,
         "a link on the way is owned by another user", true},
        {"the data folder another user's link", "", given_away(linked(0700)), ROOT,
         "a link on the way is owned by another user", true},
        {"the install folder's link leads through another user's link", ROOT, chained, ROOT,
         "a link on the way is owned by another user", true},
        {"the data folder open to others' writes", "", mode(0777), ROOT, "its folder is writable by other users"},
        {"the data folder open to others' writes and sticky, like /tmp", "", mode(01777), "", ""},
        {"the data folder sticky but another user's", "", given_away(mode(01777)), ROOT,
         "its folder is owned by another user", true},
        {"the install folder a link to a folder in a folder open to others' writes", ROOT, linked_into_open, ROOT,
         "its folder is writable by other users"},
        {"the data folder a link to a folder in a folder open to others' writes", "", linked_into_open, ROOT,
         "a folder on the way is writable by other users"},
        {"applications/ another user's, open, with a link at the entry's temporary name", "applications",
         theirs_with_a_link_at("be.dovrel.desktop.desktop.tmp"), "applications", "owned by another user", true, true},
        {"icons/ another user's, open, with a link at an icon's temporary name", "icons",
         theirs_with_a_link_at("hicolor/48x48/apps/be.dovrel.desktop.png.tmp"), "icons/hicolor",
         "its folder is owned by another user", true, true},
    };
    return all;
}

// `dir_` is declared before `entries_` and so is set first; swapping the two members would make
// `take` read an unset string.
Snapshot::Snapshot(std::string dir) : dir_(std::move(dir)), entries_(take(dir_)) {}

std::vector<std::string> Snapshot::changed() const {
    const auto now = take(dir_);
    std::vector<std::string> paths;
    // This pass finds what is gone or differs, the next one what is new, so no entry is reported
    // twice.
    for (const auto& [path, what] : entries_) {
        auto found = now.find(path);
        if (found == now.end() || found->second != what) paths.push_back(path);
    }
    for (const auto& [path, what] : now)
        if (!entries_.count(path)) paths.push_back(path);
    return paths;
}

std::map<std::string, std::string> Snapshot::take(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // `lstat` describes a link itself; `stat` would report its target and hide a swapped link.
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        // The mode number holds the file type too, so a file replaced by a link shows even with
        // equal permissions. A regular file of mode 0644 owned by user 1000 starts with "33188
        // 1000". Times and the group are left out, so a change in those alone does not count.
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) what += " " + read_file(entry.path());
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(entry.path()).string();
        entries[fs::relative(entry.path(), dir).string()] = what;
    }
    return entries;
}

}  // namespace support::install_folders
