// The source tree's layers: a folder under src/ may include its own layer and the layers below it, never one
// above. The order, lowest first (folders of one line are peers and may include each other):
//
//   common                                          what everything uses: results, JSON, URLs, texts, constants
//   platform                                        the operating system: files, folders, keychain, log, settings
//   shell                                           the only GTK/WebKit code, behind small interfaces
//   workstation offline_cache notifications updates the services
//   windows bridge menu tray                        what the pages and the user reach
//   app                                             start-up and set-up, which assemble everything
//   main.cpp
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::vector<std::string>> LAYERS = {
    {"common"},
    {"platform"},
    {"shell"},
    {"workstation", "offline_cache", "notifications", "updates"},
    {"windows", "bridge", "menu", "tray"},
    {"app"},
    {"main.cpp"},
};

// The layer of a path relative to src/ ("bridge/dispatch.h", "main.cpp"), or -1 for a folder the table
// does not name.
int layer_of(const std::string& relative) {
    const std::string top = relative.substr(0, relative.find('/'));
    for (size_t i = 0; i < LAYERS.size(); ++i) {
        for (const auto& name : LAYERS[i]) {
            if (name == top) return static_cast<int>(i);
        }
    }
    return -1;
}

struct Violation {
    std::string where;  // file:line
    std::string what;
};

// Every include of the project's own headers under `src` that points to a higher layer, or that names a
// folder the table lacks.
std::vector<Violation> violations(const fs::path& src) {
    std::vector<Violation> found;
    const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp" && ext != ".c") continue;
        const std::string file = fs::relative(entry.path(), src).generic_string();
        const int own = layer_of(file);
        if (own < 0) {
            found.push_back({file, "is in a folder that has no layer"});
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line)) continue;
            std::string target = m[1];
            // A relative include ("../x.h", "wire.h") is taken from the including file's folder.
            const fs::path beside = entry.path().parent_path() / target;
            if (fs::exists(beside)) target = fs::relative(fs::weakly_canonical(beside), fs::weakly_canonical(src)).generic_string();
            else if (!fs::exists(src / target)) continue;  // a generated or system header
            const int theirs = layer_of(target);
            if (theirs > own) {
                found.push_back({file + ":" + std::to_string(number), "includes " + target + ", a higher layer"});
            }
        }
    }
    return found;
}

TEST(Layering, NoFolderUnderSrcIncludesAHigherLayer) {
    const auto found = violations(fs::path(DOVREL_SOURCE_DIR) / "src");
    for (const auto& v : found) ADD_FAILURE() << v.where << ": " << v.what;
    EXPECT_TRUE(found.empty());
}

TEST(Layering, SrcHoldsOnlyMainAndFolders) {
    for (const auto& entry : fs::directory_iterator(fs::path(DOVREL_SOURCE_DIR) / "src")) {
        const auto name = entry.path().filename().string();
        if (entry.is_directory()) {
            EXPECT_GE(layer_of(name + "/"), 0) << "src/" << name << " has no layer in the table";
        } else {
            EXPECT_EQ(name, "main.cpp") << "src/ holds a file other than main.cpp: " << name;
        }
    }
}

}  // namespace
