// The folders of the per-user install as the user, or another user of the same computer, could have left them:
// one table for both installs (the app's updates and the tarball's install step), which must take or refuse
// them alike; and a snapshot of a folder's tree, to tell that a refusal changed and made nothing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace support::install_folders {

// Makes `folder` (and what it needs) as the case says; `elsewhere` is a free path of the test's own.
using Make = std::function<void(const std::string& folder, const std::string& elsewhere)>;

struct Case {
    const char* name;
    const char* folder;   // below the data folder; "" for the data folder itself
    Make make;
    const char* refused;  // the folder the refusal names, below the data folder; empty: installed
    const char* why;
    bool as_root = false;    // needs root to give a folder or a link away
    bool step_only = false;  // a folder only the tarball's step writes to (the desktop entry's, the icons')
};

// The install folder and versions/, below the data folder.
inline constexpr char ROOT[] = "dovrel-desktop";
inline constexpr char VERSIONS[] = "dovrel-desktop/versions";

const std::vector<Case>& cases();

// Every entry below a folder as it was when taken: its kind, mode and owner, and a file's bytes or a link's
// target.
class Snapshot {
public:
    explicit Snapshot(std::string dir);
    // The paths below the folder that were made, removed or changed since.
    std::vector<std::string> changed() const;

private:
    static std::map<std::string, std::string> take(const std::string& dir);
    std::string dir_;
    std::map<std::string, std::string> entries_;
};

}  // namespace support::install_folders
