// The per-user install of released versions:
//
//   $XDG_DATA_HOME/dovrel-desktop/versions/<version>/   one unpacked release each (bin/dovrel-desktop, lib/...)
//   $XDG_DATA_HOME/dovrel-desktop/current                a link to versions/<version>, swapped by rename
//
// A package (a .tar.gz of the app's tree) is unpacked into versions/<version>.partial first, every file and
// folder synced, and renamed into place only then; then `current` is swapped by renaming a new link over
// it. The tree `current` names is never taken away from its name: a reinstall of the version it names goes
// to versions/<version>~2 (and the next one back to versions/<version>). The tree `current` named before
// stays until the next install (an app started from it runs on); older ones are removed.
// Unpacking refuses absolute paths, "..", links that lead out of the tree, hard links to outside it,
// device nodes, FIFOs and sockets, and set-id bits; no entry is written through a link (a link in the place
// of a folder of the tree is refused, one in the place of a file replaced). The install folder and versions/
// themselves may be links (a dotfiles manager's), followed when they pass
// platform::folders::ensure_program_dir. Group and other write bits are dropped, and every file gets its
// entry's size (a sparse file its trailing hole).
// The errors name no folder of the user's (a page is given them): the install folder's own names
// ("versions/"), the package's paths and the system's error text.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace updates::install {

inline constexpr char FOLDER[] = "dovrel-desktop";
inline constexpr char LAUNCHER[] = "bin/dovrel-desktop";

// $XDG_DATA_HOME/dovrel-desktop (~/.local/share/dovrel-desktop); empty without a data folder.
std::string root();
// <root>/current/bin/dovrel-desktop: the path the app is started and restarted by.
std::string stable_launcher();

// Unpacks `package` as `version` under `root` and points `current` at it. `root` and versions/ must be
// folders a program may run from (platform::folders::ensure_program_dir), else nothing is installed:
// "cannot use the install folder: <why>", "cannot use versions/: <why>".
common::Status install_package(const std::string& root, std::string_view version, std::string_view package);

// Unpacks `package` into the folder `dir`, which must not exist yet, and syncs it (exposed for tests).
common::Status extract(std::string_view package, const std::string& dir);

}  // namespace updates::install
