// The print line's folder as the real app leaves it in the user's runtime folder: a quit from the menu and
// a SIGTERM take it away; what a killed app left, the next start takes away.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config.h"
#include "gui/rig.h"
#include "support/desktop_bus.h"
#include "support/eventually.h"

using namespace gui;

namespace {

std::vector<std::string> line_folders(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("dovrel-print-")) names.push_back(entry.path().filename());
    return names;
}

TEST(PrintLineFolder, GoesWithTheAppHoweverItEnds) {
    enum class End { Quit, Terminate, Kill };
    const struct {
        const char* name;
        End end;
        int status;
        bool gone_at_its_end;  // else the next start takes it away
    } rows[] = {
        {"File > Quit", End::Quit, 0, true},
        {"SIGTERM", End::Terminate, 128 + SIGTERM, true},
        {"SIGKILL", End::Kill, 128 + SIGKILL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Env env;
        env.site.start();
        const std::string runtime = env.home / "runtime";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        auto start = [&] { return env.launch({}, {{"XDG_RUNTIME_DIR", runtime}}); };
        auto app = start();
        ASSERT_TRUE(env.site.wait_for("load")) << app->output();
        const auto made = line_folders(runtime);
        ASSERT_EQ(made.size(), 1u) << app->output();

        if (row.end == End::Quit)
            ASSERT_TRUE(support::desktop::activate_action(common::config::IDENTIFIER, "/be/dovrel/desktop", "menu", "quit"));
        else
            ::kill(app->pid(), row.end == End::Terminate ? SIGTERM : SIGKILL);
        ASSERT_EQ(app->wait_exit(), row.status) << app->output();
        EXPECT_EQ(line_folders(runtime).empty(), row.gone_at_its_end);
        if (row.gone_at_its_end) continue;

        auto next = start();
        ASSERT_TRUE(env.site.wait_for("load")) << next->output();
        const auto now = line_folders(runtime);
        EXPECT_EQ(now.size(), 1u);
        EXPECT_EQ(std::count(now.begin(), now.end(), made.front()), 0) << "the killed app's folder stayed";
    }
}

}  // namespace
