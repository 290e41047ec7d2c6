// The application menu: its events by id and focus, the window list's order and rebuild, the spelling
// submenu's place.
#include <gtest/gtest.h>

#include "common/site.h"
#include "menu/menu.h"
#include "platform/i18n.h"
#include "shell/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "windows/windows.h"

namespace {

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
common::url::Url site_url(const char* text) { return *common::url::parse(text); }

// Every test starts with two windows, "main" and "side", and with the site, the quit service and
// the zoom state already managed. The recorded calls are emptied last, so a test compares only
// what its own events caused and not the building of the windows.
struct MenuFixture : ::testing::Test {
    testing::FakeApp app;
    int quits = 0;
    void SetUp() override {
        app.state().manage(std::make_shared<common::Site>(common::Site{site_url("https://app.example.test/")}));
        // Quitting only raises a counter, so a test can check both that "quit" arrives and that no
        // other id leads to it. The callback captures the fixture, which owns the app and so
        // outlives its use.
        app.state().manage(std::make_shared<menu::Services>(menu::Services{.quit = [this](shell::App&) { ++quits; }}));
        app.state().manage(std::make_shared<windows::Zoom>());
        app.build_window({.label = "main", .url = "https://app.example.test/"});
        app.build_window({.label = "side", .url = "https://app.example.test/a"});
        app.calls.clear();
    }
};

// Every id runs twice, once with "side" focused and once with no focus. The first pass checks
// calls, scripts and zoom against the table, the second that nothing happens except one log line.
TEST_F(MenuFixture, EventsActOnTheFocusedWindowOrLogThatThereIsNone) {
    struct Case {
        const char* id;
        std::vector<std::string> calls;  // with "side" focused
        std::vector<std::string> evals;
        double zoom;  // of "side", from 1.5
    };
    const std::vector<Case> cases = {
        {"back", {}, {"history.back()"}, 1.5},
        {"forward", {}, {"history.forward()"}, 1.5},
        {"reload", {"reload side"}, {}, 1.5},
        {"print", {"print side"}, {}, 1.5},
        {"help", {"navigate https://app.example.test/help side"}, {}, 1.5},
        {"zoom_in", {"zoom side"}, {}, 1.6},
        {"zoom_out", {"zoom side"}, {}, 1.4},
        {"zoom_reset", {"zoom side"}, {}, 1.0},
        {"tray_open", {}, {}, 1.5},  // another listener's id: nothing here
        {"Reload", {}, {}, 1.5},
    };
    for (const auto& c : cases) {
        for (bool focused : {true, false}) {
            SCOPED_TRACE(std::string(c.id) + (focused ? " focused" : " unfocused"));
            app.focused = focused ? std::optional<std::string>("side") : std::nullopt;
            // An earlier row may have left another zoom, so each pass starts from 1.5 again. This
            // has to come before the two clears, or whatever it records would be counted as the
            // event's doing.
            windows::set_zoom(app, "side", 1.5);
            app.calls.clear();
            app.evals.clear();
            support::LogCapture log;
            menu::on_event(app, c.id);
            if (focused) {
                EXPECT_EQ(app.calls, c.calls);
                std::vector<std::string> scripts;
                for (const auto& [label, script] : app.evals) {
                    EXPECT_EQ(label, "side");
                    scripts.push_back(script);
                }
                EXPECT_EQ(scripts, c.evals);
                // One step is 0.1, and 1.5 plus or minus 0.1 need not equal the literal 1.6 or 1.4
                // in binary, hence the tolerance. The unfocused pass compares exactly because 1.5
                // must be left untouched.
                EXPECT_NEAR(app.windows["side"].zoom, c.zoom, 1e-9);
                EXPECT_EQ(log.count("no focused window"), 0u);
            } else {
                EXPECT_TRUE(app.calls.empty());
                EXPECT_TRUE(app.evals.empty());
                EXPECT_EQ(app.windows["side"].zoom, 1.5);
                // Expected for the ids that do nothing as well: without focus even "tray_open" and
                // "Reload" log this line, so the focus is looked at before the id is found to be
                // unknown.
                EXPECT_EQ(log.count(std::string("menu ") + c.id + ": no focused window"), 1u) << log.text();
            }
        }
    }
    EXPECT_EQ(quits, 0);

    app.focused = "side";
    // Makes the fake's print fail with this text. The failure must end in the log with its reason,
    // since a menu event has no caller to report it to.
    app.fail_print = "no printer";
    support::LogCapture log;
    menu::on_event(app, "print");
    EXPECT_EQ(log.count("print failed: no printer"), 1u) << log.text();
}

TEST_F(MenuFixture, QuitNewWindowAndWindowEntriesNeedNoFocus) {
    app.focused.reset();
    support::LogCapture log;
    menu::on_event(app, "quit");
    EXPECT_EQ(quits, 1);

    menu::on_event(app, "new_window");
    // Two windows come from the fixture, the third is the new one. Its label is generated, so the
    // test takes it from the end of the creation order instead of naming it.
    ASSERT_EQ(app.order.size(), 3u);
    const std::string opened = app.order.back();
    EXPECT_EQ(app.windows[opened].url, "https://app.example.test/");
    EXPECT_EQ(app.focused, opened);

    app.calls.clear();
    // Runs whatever opening the window has posted, so that the count of one below belongs to the
    // "window:side" entry alone.
    app.drain();
    menu::on_event(app, "window:side");
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show side", "unminimize side", "focus side"}));
    EXPECT_EQ(app.drain(), 1);  // the rebuild
    app.calls.clear();
    // No such window (window labels count up for the whole process, so none made here is named so).
    menu::on_event(app, "window:w0");
    EXPECT_TRUE(app.calls.empty());
    // Choosing an entry whose window is gone touches no window but still posts one rebuild.
    EXPECT_EQ(app.drain(), 1);
    EXPECT_EQ(log.count("no focused window"), 0u);
}

// A mailto address has no hierarchical path that "/help" could replace, so no address can be made
// and no navigation may be recorded. The test uses an app of its own because the fixture's already
// manages an https site.
TEST_F(MenuFixture, HelpOnASiteThatCannotTakeThePathDoesNothing) {
    testing::FakeApp other;
    other.state().manage(std::make_shared<common::Site>(common::Site{site_url("mailto:someone@example.test")}));
    other.build_window({.label = "main", .url = "x"});
    other.focused = "main";
    other.calls.clear();
    menu::on_event(other, "help");
    EXPECT_TRUE(other.calls.empty());
}

// "main" leads whatever its bytes are. The rest compare byte by byte, not by number or without
// case: 'W' sorts before 'w', so "W3" comes before "w1", and '1' before '2', so "w10" comes before
// "w2".
TEST(WindowList, MainFirstThenLabelsBytewise) {
    EXPECT_EQ(menu::window_order({"w2", "main", "w10", "W3", "w1"}),
              (std::vector<std::string>{"main", "W3", "w1", "w10", "w2"}));
    EXPECT_EQ(menu::window_order({}), std::vector<std::string>{});
}

TEST(WindowList, RebuildListsEveryWindowWithTheFocusedOneChecked) {
    testing::FakeApp app;
    menu::rebuild_window_list(app);  // before the menu exists: nothing
    EXPECT_TRUE(app.window_list.empty());

    ASSERT_TRUE(menu::build(app));
    for (const char* label : {"w2", "main", "w10"}) app.build_window({.label = label, .url = "x", .title = label});
    app.set_title("w10", "Agenda");
    // A hidden window stays in the list, as "main" does below; only closing one removes it.
    app.hide_window("main");
    app.focused = "w2";
    // Refreshing posts the rebuild to the main loop, whereas `rebuild_window_list` does the work
    // within the call. That is why the list is still empty until `drain` runs.
    menu::refresh_window_list(app);
    EXPECT_TRUE(app.window_list.empty());  // posted, not run
    app.drain();
    auto expect = [&](std::vector<shell::WindowListEntry> want) {
        // A failed ASSERT returns from this lambda only, which keeps the loop from indexing past
        // the shorter list; the test itself goes on.
        ASSERT_EQ(app.window_list.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(app.window_list[i].label, want[i].label);
            EXPECT_EQ(app.window_list[i].title, want[i].title);
            EXPECT_EQ(app.window_list[i].checked, want[i].checked) << want[i].label;
        }
    };
    expect({{"main", "main", false}, {"w10", "Agenda", false}, {"w2", "w2", true}});

    // Another application active: nothing checked; a closed window leaves the list.
    app.focused.reset();
    app.close_window("w10");
    menu::rebuild_window_list(app);
    expect({{"main", "main", false}, {"w2", "w2", false}});
    // The managed state must shrink along with the shown list, or it would still hold an item for
    // the closed "w10".
    EXPECT_EQ(app.state().try_get<menu::WindowList>()->items.size(), 2u);
}

TEST(MenuBar, FiveMenusInTheLanguageWithTheSpellingSubmenuLastInEdit) {
    for (auto lang : {platform::i18n::Lang::En, platform::i18n::Lang::Fr}) {
        testing::FakeApp app;
        // The language goes into the state before the build, because the menus take their titles
        // from it.
        app.state().manage(std::make_shared<platform::i18n::Lang>(lang));
        auto menus = menu::build(app);
        ASSERT_TRUE(menus);
        ASSERT_TRUE(app.set_menubar(*menus));
        // Comes after the menu bar is set, since it extends the Edit menu that is already there.
        menu::add_spelling_menu(app);
        using K = platform::i18n::Key;
        std::vector<std::string> titles;
        for (const auto& m : app.menubar) titles.push_back(m.title);
        EXPECT_EQ(titles, (std::vector<std::string>{platform::i18n::t(lang, K::File), platform::i18n::t(lang, K::Edit),
                                                    platform::i18n::t(lang, K::View), platform::i18n::t(lang, K::Window),
                                                    platform::i18n::t(lang, K::Help)}));
        const auto& edit = app.menubar[1].entries;
        // Guards the index below: with fewer than two entries, `size() - 2` would wrap around to a
        // huge unsigned number.
        ASSERT_GE(edit.size(), 2u);
        EXPECT_EQ(edit[edit.size() - 2].kind, shell::MenuEntry::Kind::Separator);
        EXPECT_EQ(edit.back().kind, shell::MenuEntry::Kind::Submenu);
        EXPECT_EQ(edit.back().text, platform::i18n::t(lang, K::SpellingAndGrammar));
        // Index 3 is the Window menu by the title order checked above; the flag marks it as the
        // one that carries the window list.
        EXPECT_TRUE(app.menubar[3].window_list);
    }

    // Without an Edit menu: one log line, nothing added.
    testing::FakeApp bare;
    support::LogCapture log;
    menu::add_spelling_menu(bare);
    EXPECT_EQ(log.count("spelling menu: no Edit menu"), 1u);
    // Off the main thread: nothing at all.
    bare.main_thread = false;
    menu::add_spelling_menu(bare);
    // Still one, the line from the first call: off the main thread the function returns before it
    // even looks for an Edit menu.
    EXPECT_EQ(log.count("spelling menu"), 1u);
}

}  // namespace
