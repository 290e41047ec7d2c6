// The app's folders in the user's XDG base folders, and the private fallback used when there is no
// home folder. Paths are worked out afresh on every call (tests and the environment may change them);
// nothing here creates a folder except `ensure_dir`.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/expected.h"

namespace platform::folders {

// The app's folder name inside each XDG base folder.
inline constexpr char APP_FOLDER[] = "Dovrel";

enum class Kind { Config, State, Data, Cache };

// The user's home folder: $HOME when set and not empty, else the account database's entry when not
// empty; empty when neither gives one.
std::string home();

// The XDG base folder of that kind: $XDG_CONFIG_HOME / $XDG_STATE_HOME / $XDG_DATA_HOME /
// $XDG_CACHE_HOME when set to an absolute path, else ~/.config, ~/.local/state, ~/.local/share,
// ~/.cache; empty when there is neither such a variable nor a home folder.
std::string base(Kind kind);

// The private per-user folder that stands in for every app folder without a home folder:
// $XDG_RUNTIME_DIR/Dovrel when XDG_RUNTIME_DIR is absolute, else /tmp/dovrel-<uid>. Creates nothing;
// `ensure_dir` creates it and checks that it belongs to us.
std::string private_fallback();

// Whether `dir` is the private fallback or a folder below it, where someone else could have placed a folder
// before us (in /tmp above all): a folder there is used only when it is a real folder, not a link, and
// `check_ours` holds. Elsewhere the folders are the user's own, used as the user made them.
bool in_private_fallback(const std::string& dir);

// Whether the folder looked at in `st` is owned by this user and writable by nobody else: else "owned by
// another user" or "writable by other users".
common::Status check_ours(const struct stat& st);

// The app's folder of that kind: <base>/Dovrel, or the private fallback when there is no base folder.
std::string app_dir(Kind kind);

// The web view's folder of that kind (Data or Cache), beside the per-user install and apart from the app's
// own folders: <data base>/dovrel-desktop/web and <cache base>/dovrel-desktop; the private fallback's web/
// and web-cache/ when there is no base folder.
std::string web_dir(Kind kind);

// Creates `dir` with every missing folder above it (new folders get mode 0700), then checks the folder
// itself. In the user's own folders it must be a folder, and a link to one is the folder it names: the
// user's folders are used as the user made them. In the private fallback, where someone else could have
// placed a folder before us, it must be a real folder (not a link), owned by this user and writable by
// nobody else, so that nothing is ever written into a folder that someone else controls.
// The errors here and below are the system's error text alone ("Not a directory"), or `check_ours`'s, and
// never name the folder: they may reach a page. The lines that saves log ("settings not saved", "window state
// not saved", "user defaults not saved", "offline cache not written") carry that text alone, as the page gets
// it; a line that names the folder adds it itself ("the web view keeps no data on disk: <folder>: ...").
common::Status ensure_dir(const std::string& dir);

// `ensure_dir`, then takes every group and other permission off the folder (one that an earlier version or
// another program left readable; through a link, the folder it names): for folders that others must not
// even look into.
common::Status ensure_private_dir(const std::string& dir);

// The check of `ensure_dir` alone, creating nothing: readers use it before they trust a file in `dir`.
common::Status check_dir(const std::string& dir);

// `ensure_dir` for a folder that a program is run from (the per-user install), which is held to more than
// the user's other folders, since whoever can write there, or put another folder in its place, can replace the
// program. Its path is followed a name at a time from "/" as the system follows it, and every folder a name is
// looked up in must be this user's or root's and writable by nobody else unless sticky, like /tmp ("its folder
// is owned by another user", "its folder is writable by other users" for the folder that holds its name, or
// where that name is a link, the one that holds what the link leads to; "a folder on the way is ..." for
// those above). Every link on the way, each one of a chain of links too, must be this user's or root's ("a
// link on the way is owned by another user"): a link of the user's own (a dotfiles manager's) is followed as
// before. The folder itself, after a link is followed, must be owned by this user and writable by nobody else
// (`check_ours`). A missing folder is made only once every folder above it passed: a refusal makes nothing.
common::Status ensure_program_dir(const std::string& dir);

// The parent folder of a path ("" when it has none).
std::string parent_of(const std::string& path);

// Joins two path parts with one "/".
std::string join(const std::string& a, const std::string& b);

}  // namespace platform::folders
