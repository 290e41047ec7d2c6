// What an installation puts in place for the desktop: the launcher entry and the icon it names, in the
// hicolor theme at each size.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>

#include "support/spawn.h"
#include "support/temp_env.h"

namespace {

// The width and height in a PNG file's header; none when it is not a PNG.
std::optional<std::pair<unsigned, unsigned>> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return std::make_pair(be32(16), be32(20));
}

TEST(Installation, TheLauncherEntryNamesAnIconInstalledAtEachSize) {
    support::TempDir prefix;
    auto installed = support::run({"cmake", "--install", DOVREL_BINARY_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

    const std::string entry = support::read_file(prefix / "share/applications/be.dovrel.desktop.desktop");
    const auto at = entry.find("\nIcon=");
    ASSERT_NE(at, std::string::npos) << entry;
    const std::string icon = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
    EXPECT_EQ(icon, "be.dovrel.desktop");

    for (unsigned n : {32u, 48u, 64u, 128u, 256u}) {
        const std::string dir = std::to_string(n) + "x" + std::to_string(n);
        const std::string file = prefix / ("share/icons/hicolor/" + dir + "/apps/" + icon + ".png");
        SCOPED_TRACE(file);
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(png_size(support::read_file(file)), std::make_pair(n, n));
    }
}

}  // namespace
