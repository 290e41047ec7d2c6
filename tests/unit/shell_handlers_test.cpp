#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/handlers.h"
#include "support/fake_shell.h"
#include "support/temp_env.h"
#include "app/window_state.h"

namespace {

struct Handlers : ::testing::Test {
    testing::FakeApp app;
    void SetUp() override {
        app.build_window({.label = "main", .url = "x"});
        app.build_window({.label = "w1", .url = "y"});
        app.calls.clear();
    }
};

}  // namespace

TEST_F(Handlers, ClosingMainHidesItAndOtherWindowsClose) {
    auto listeners = app::handlers::listeners(app);
    EXPECT_TRUE(listeners.window("main", shell::WindowEvent::CloseRequested));
    EXPECT_FALSE(app.window_visible("main"));
    for (const char* label : {"w1", "Main", "main ", ""})
        EXPECT_FALSE(listeners.window(label, shell::WindowEvent::CloseRequested)) << label;
    EXPECT_EQ(app.calls, std::vector<std::string>{"hide main"});
    EXPECT_EQ(app.drain(), 0);  // no window-list rebuild
}

TEST_F(Handlers, DestroyAndFocusRebuildTheWindowList) {
    auto listeners = app::handlers::listeners(app);
    listeners.window("w1", shell::WindowEvent::FocusLost);
    listeners.window("main", shell::WindowEvent::FocusGained);
    listeners.window("w1", shell::WindowEvent::Destroyed);
    EXPECT_EQ(app.drain(), 3);  // one rebuild each
    EXPECT_TRUE(app.calls.empty());
}

TEST_F(Handlers, SecondLaunchShowsRestoresAndFocusesMain) {
    app.hide_window("main");
    app.calls.clear();
    app::handlers::listeners(app).second_launch();
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST(NotificationAction, OnlyATapWithItsIdOpens) {
    std::vector<int> opened;
    auto clicked = [&](std::int32_t id) { opened.push_back(id); };
    app::handlers::on_notification_action("tap", 7, clicked);
    app::handlers::on_notification_action("Tap", 8, clicked);
    app::handlers::on_notification_action("tap ", 9, clicked);
    app::handlers::on_notification_action("reply", 10, clicked);
    app::handlers::on_notification_action("tap", std::nullopt, clicked);
    EXPECT_EQ(opened, std::vector<int>{7});
}

TEST(WindowState, KeepsMainAloneAndRoundTrips) {
    EXPECT_TRUE(app::window_state::keeps("main"));
    for (const char* other : {"Main", "main ", "w1", ""}) EXPECT_FALSE(app::window_state::keeps(other)) << other;

    support::TempDir dir;
    const std::string path = dir / "Dovrel/.window-state.json";
    EXPECT_FALSE(app::window_state::load(path, "main"));
    ASSERT_TRUE(app::window_state::save(path, "main", {10, -20, 900, 700, true}));
    ASSERT_TRUE(app::window_state::save(path, "other", {1, 2, 3, 4, false}));
    auto g = app::window_state::load(path, "main");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x, 10);
    EXPECT_EQ(g->y, -20);
    EXPECT_EQ(g->width, 900);
    EXPECT_EQ(g->height, 700);
    EXPECT_TRUE(g->maximized);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WindowState, AGeometryWithoutPositionKeepsTheSavedOne) {
    support::TempDir dir;
    const std::string path = dir / ".window-state.json";
    shell::Geometry unplaced{26, 23, 1000, 800, false, false};
    // None saved yet: none is written, and none is read back.
    ASSERT_TRUE(app::window_state::save(path, "main", unplaced));
    auto json = nlohmann::json::parse(support::read_file(path));
    EXPECT_FALSE(json["main"].contains("x")) << json;
    EXPECT_FALSE(json["main"].contains("y")) << json;
    auto g = app::window_state::load(path, "main");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->placed);
    EXPECT_EQ(g->width, 1000);
    // One saved before stays, beside the new size.
    ASSERT_TRUE(app::window_state::save(path, "main", {10, -20, 900, 700, false}));
    ASSERT_TRUE(app::window_state::save(path, "main", unplaced));
    g = app::window_state::load(path, "main");
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->placed);
    EXPECT_EQ(std::tie(g->x, g->y, g->width, g->height), std::make_tuple(10, -20, 1000, 800));
}

TEST(WindowState, UnusableEntriesGiveNothing) {
    support::TempDir dir;
    const std::string path = dir / ".window-state.json";
    for (const char* text : {"not json", R"({"main":{"x":1,"y":2,"width":0,"height":5}})",
                             R"({"main":{"x":1,"y":2,"width":"9","height":5}})", R"({"main":[1,2,3,4]})",
                             R"({"main":{"x":1,"y":2,"width":9e9,"height":5}})", R"({"main":{"x":1,"width":9,"height":5}})"}) {
        ASSERT_TRUE(support::write_file(path, text));
        EXPECT_FALSE(app::window_state::load(path, "main")) << text;
    }
    // A broken file is replaced by a good one at the next save.
    ASSERT_TRUE(app::window_state::save(path, "main", {0, 0, 800, 600, false}));
    EXPECT_TRUE(app::window_state::load(path, "main"));
}
