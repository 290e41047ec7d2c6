/*
 * Checks how an address is judged inside, external or refused, and what a window then does with
 * it: navigate, open another window, hand it to the system, print, zoom or take a title. The route
 * tests call functions that need just an address and the site. The fixture tests go through the
 * hooks that windows::hooks returns or windows::build puts in a window's spec, and read the
 * outcome from what FakeApp recorded. Site and Opener reach those hooks through the app's state,
 * so they are registered before a hook runs. Labels come from the global WINDOW_COUNTER, which a
 * test sets before it expects a given number.
 */
#include "windows/route.h"
#include "windows/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

#include "shell/state.h"
#include "platform/settings.h"
#include "common/site.h"
#include "support/fake_shell.h"
#include "support/temp_env.h"
#include "support/log_capture.h"

namespace {

using windows::Target;

// A text that does not parse fails the test, which then goes on with a default Url; ASSERT_TRUE
// cannot be used here, as it returns void.
common::url::Url url(const std::string& text) {
    auto parsed = common::url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : common::url::Url();
}

// Set up by a call during static initialisation, before main runs, and only read afterwards.
const common::url::Url SITE = url("https://app.example.test/");

// Inside takes the same scheme, host and port, so path, query and fragment play no part. A blob:
// address is judged by the address within it, and a foreign one is Refused rather than External.
TEST(WindowsRoute, Table) {
    const std::pair<const char*, Target> cases[] = {
        {"dovrel-app://app/index.html", Target::Inside},
        {"https://app.example.test/agenda?x=1#y", Target::Inside},
        {"https://app.example.test:443/x", Target::Inside},          // the default port written out
        {"http://app.example.test/x", Target::External},             // another scheme
        {"https://app.example.test:8443/x", Target::External},       // another port
        {"https://sub.app.example.test/", Target::External},         // another host of the same domain
        {"https://app.example.test.evil.test/", Target::External},
        {"http://localhost/index.html", Target::External},           // no host name counts as built in
        {"data:text/html,<p>hi</p>", Target::Inside},
        {"about:blank", Target::Inside},
        {"blob:https://app.example.test/0d9e", Target::Inside},
        {"blob:https://evil.test/0d9e", Target::Refused},
        {"blob:data:text/html,x", Target::Refused},                   // opaque origin
        {"mailto:someone@example.test", Target::External},
        {"tel:+3212345678", Target::External},
        {"javascript:alert(1)", Target::Refused},
        {"file:///etc/passwd", Target::Refused},
        {"be.dovrel.desktop://auth/social", Target::Refused},
    };
    // Each row is parsed here, so a failure names the text as it was written.
    for (const auto& [text, target] : cases) {
        EXPECT_EQ(windows::route(url(text), SITE), target) << text;
    }
}

// The last argument says whether the user acted. It decides between the system and a block for
// other sites; the site's own addresses pass without it, and refused ones stay refused with it.
TEST(WindowsRoute, OtherSitesGoToTheSystemOnlyOnAUsersAction) {
    using windows::Navigation;
    using windows::NewWindow;
    EXPECT_EQ(windows::on_navigation(url("https://other.test/"), SITE, true), Navigation::OpenExternal);
    EXPECT_EQ(windows::on_navigation(url("https://other.test/"), SITE, false), Navigation::Block);
    EXPECT_EQ(windows::on_navigation(url("https://app.example.test/a"), SITE, false), Navigation::Allow);
    EXPECT_EQ(windows::on_navigation(url("file:///etc/passwd"), SITE, true), Navigation::Refuse);

    // about:blank counts as Inside in the table above, yet gets no new window even on a click:
    // on_new_window does not follow route() alone.
    EXPECT_EQ(windows::on_new_window(url("about:blank"), SITE, true), NewWindow::Refuse);
    EXPECT_EQ(windows::on_new_window(url("https://app.example.test/p"), SITE, false), NewWindow::Open);
    EXPECT_EQ(windows::on_new_window(url("https://other.test/"), SITE, true), NewWindow::OpenExternal);
    EXPECT_EQ(windows::on_new_window(url("https://other.test/"), SITE, false), NewWindow::Block);
    EXPECT_EQ(windows::on_new_window(url("javascript:x"), SITE, true), NewWindow::Refuse);
}

// Two things must hold: the blob: scheme and the marker at the very end, so "dovrel-printer" does
// not match.
TEST(WindowsRoute, PrintReadyDocuments) {
    EXPECT_TRUE(windows::is_print_ready(url("blob:https://app.example.test/0d9e#dovrel-print")));
    // Here the # is escaped as %23, so the marker is part of the path and the address has no
    // fragment; it must count as well.
    EXPECT_TRUE(windows::is_print_ready(url("blob:https://app.example.test/0d9e%23dovrel-print")));
    EXPECT_FALSE(windows::is_print_ready(url("https://app.example.test/x#dovrel-print")));
    EXPECT_FALSE(windows::is_print_ready(url("blob:https://app.example.test/0d9e#dovrel-printer")));
    EXPECT_FALSE(windows::is_print_ready(url("blob:https://app.example.test/0d9e")));
}

// A shell with the site registered and a recording opener.
struct WindowsFixture : ::testing::Test {
    // The opener's lambda keeps `this` and writes to `opened`, so it may run only while the
    // fixture lives.
    WindowsFixture() {
        app.state().manage(std::make_shared<common::Site>(common::Site{SITE}));
        app.state().manage(std::make_shared<windows::Opener>(windows::Opener{[this](const std::string& uri) {
            opened.push_back(uri);
            return common::Status();
        }}));
    }
    testing::FakeApp app;
    // Addresses handed to the system, in order; nothing is really opened.
    std::vector<std::string> opened;
};

// One sequence of labels runs through the whole test: w1 from a pop-up, w2 from open(), w3 after
// w1 has closed, w4 for a data: document. A step added in between shifts the later numbers.
TEST_F(WindowsFixture, PopupsBecomeNumberedWindowsAndLabelsAreNeverReused) {
    // The counter is shared by all tests of the process, so without this the first label would
    // depend on which ran before.
    windows::WINDOW_COUNTER = 1;
    auto hooks = windows::hooks(app, SITE);
    shell::Navigation nav{.url = "https://app.example.test/popup", .user_gesture = true};
    EXPECT_EQ(hooks.new_window("main", nav, shell::PopupFeatures{std::nullopt, std::nullopt, 500, 400}), "w1");
    ASSERT_TRUE(app.windows.count("w1"));
    // The opener's pop-up, empty: WebKit itself loads the request into it.
    EXPECT_EQ(app.windows["w1"].spec.opener, "main");
    EXPECT_EQ(app.windows["w1"].spec.url, "about:blank");
    // The size the page asked for is kept; a window from open() gets 1280 by 820 instead, as
    // checked below.
    EXPECT_EQ(app.windows["w1"].spec.width, 500);
    EXPECT_EQ(app.windows["w1"].spec.height, 400);
    EXPECT_TRUE(app.windows["w1"].spec.visible);

    // A window the app opens by itself has no opener, loads its own address and takes the focus.
    auto opened_label = windows::open(app, "https://app.example.test/other");
    ASSERT_TRUE(opened_label);
    EXPECT_EQ(*opened_label, "w2");
    EXPECT_EQ(app.focused, "w2");
    EXPECT_EQ(app.windows["w2"].spec.width, 1280);
    EXPECT_EQ(app.windows["w2"].spec.height, 820);
    EXPECT_FALSE(app.windows["w2"].spec.opener);

    // Closing w1 frees its label but not its number: the counter has passed 2, so the next window
    // is w3.
    app.close_window("w1");
    hooks.new_window("main", nav, {});
    EXPECT_TRUE(app.windows.count("w3"));

    // about:blank and other sites open no window; another site goes to the system on a click only, and
    // without one is blocked and logged as a navigation to it would be.
    support::LogCapture log;
    EXPECT_FALSE(hooks.new_window("main", shell::Navigation{.url = "about:blank", .user_gesture = true}, {}));
    EXPECT_FALSE(hooks.new_window("main", shell::Navigation{.url = "https://u:p@other.test/x?q#f", .user_gesture = false}, {}));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(log.count("navigation to another site blocked (no user action): https://other.test/x\n"), 1u) << log.text();
    EXPECT_FALSE(hooks.new_window("main", shell::Navigation{.url = "https://other.test/", .user_gesture = true}, {}));
    EXPECT_EQ(opened, std::vector<std::string>{"https://other.test/"});
    // w1 is closed and the three calls before this added no window.
    EXPECT_EQ(app.order, (std::vector<std::string>{"w2", "w3"}));

    // A data: document is loaded by its window itself: WebKit does not load one into a pop-up.
    EXPECT_FALSE(hooks.new_window("main", shell::Navigation{.url = "data:text/html,x", .user_gesture = true}, {}));
    // No label went back to the caller, since there is no pop-up for WebKit to fill, but a window
    // was built all the same.
    ASSERT_TRUE(app.windows.count("w4"));
    EXPECT_EQ(app.windows["w4"].spec.url, "data:text/html,x");
    EXPECT_FALSE(app.windows["w4"].spec.opener);

    // A build that fails reaches the caller of open() as an error, and the page as a refused
    // pop-up.
    app.fail_build = "no display";
    EXPECT_FALSE(windows::open(app, "https://app.example.test/x"));
    EXPECT_FALSE(hooks.new_window("main", nav, {}));  // refused
}

// Ignore is the answer both when an address goes to the system and when it is dropped, so the list
// of opened addresses has to tell the two apart.
TEST_F(WindowsFixture, NavigationHandlerKeepsOtherSitesOutOfTheWindow) {
    auto hooks = windows::hooks(app, SITE);
    auto decide = [&](const char* u, bool gesture) {
        return hooks.navigation("main", shell::Navigation{.url = u, .user_gesture = gesture});
    };
    EXPECT_EQ(decide("https://app.example.test/next", false), shell::Decision::Allow);
    EXPECT_EQ(decide("dovrel-app://app/index.html", false), shell::Decision::Allow);
    EXPECT_EQ(decide("https://other.test/", false), shell::Decision::Ignore);
    // Checked before the first click: the navigation without a gesture must not have reached the
    // opener.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(decide("https://other.test/", true), shell::Decision::Ignore);
    EXPECT_EQ(decide("mailto:a@b.test", true), shell::Decision::Ignore);
    EXPECT_EQ(decide("file:///etc/passwd", true), shell::Decision::Ignore);
    // file: is missing although the user acted, as it is refused outright.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://other.test/", "mailto:a@b.test"}));
}

// Three loads give two prints: the first has the marker but is no blob:, and the same blob loaded
// twice is printed twice, so an address already printed is not skipped.
TEST_F(WindowsFixture, PrintReadyBlobIsPrintedAfterEveryFinishedLoad) {
    ASSERT_TRUE(windows::build(app, "main", "https://app.example.test/", std::nullopt, true));
    auto& hooks = app.windows["main"].spec.hooks;
    hooks.load_finished("main", "https://app.example.test/x#dovrel-print");
    hooks.load_finished("main", "blob:https://app.example.test/0d9e#dovrel-print");
    hooks.load_finished("main", "blob:https://app.example.test/0d9e#dovrel-print");
    // Timers fire in deadline order onto the fake's one task thread: a later timer runs after every print.
    std::promise<void> after_prints;
    // Set after the loads and with the same delay, so it is due no earlier than their prints.
    app.executor().after(std::chrono::milliseconds(windows::PRINT_DELAY_MS), [&] { after_prints.set_value(); });
    ASSERT_EQ(after_prints.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The shell's own print dialog, never the page's window.print, which the page may redefine.
    EXPECT_EQ(std::count(app.calls.begin(), app.calls.end(), "print main"), 2);
    EXPECT_TRUE(app.evals_now().empty());

    support::LogCapture log;
    app.fail_print = "no printer";
    hooks.load_finished("main", "blob:https://app.example.test/0d9e#dovrel-print");
    // The print runs later on a timer, so its error can reach just the log, and the test has to
    // wait for it.
    EXPECT_TRUE(log.wait_for("print failed: no printer", std::chrono::seconds(20)));
}

// The window is built hidden, so show_main must show it first, then undo a minimize, then focus
// it; the whole list is compared, which fixes the order too.
TEST_F(WindowsFixture, ShowMainShowsRestoresAndFocuses) {
    windows::show_main(app);  // no main window: nothing
    EXPECT_TRUE(app.calls.empty());
    ASSERT_TRUE(windows::build(app, "main", shell::START_PAGE_URL, std::nullopt, false));
    windows::show_main(app);
    EXPECT_EQ(app.calls, (std::vector<std::string>{"build main", "show main", "unminimize main", "focus main"}));
    EXPECT_EQ(windows::focused(app), "main");
}

}  // namespace

namespace {

// Limits are 0.5 and 3.0, so 7 gives 3.0 and 0.1 gives 0.5. Negative infinity gives 1.0 and not
// 0.5: whether a number is finite must be tested before it is clamped.
TEST(WindowsZoom, StoredZoomIsClampedAndNonFiniteIgnored) {
    EXPECT_EQ(windows::normalize_zoom(2.0), 2.0);
    EXPECT_EQ(windows::normalize_zoom(7), 3.0);
    EXPECT_EQ(windows::normalize_zoom(0.1), 0.5);
    EXPECT_EQ(windows::normalize_zoom(std::nan("")), 1.0);
    EXPECT_EQ(windows::normalize_zoom(-INFINITY), 1.0);
}

TEST_F(WindowsFixture, NewWindowsTakeTheStoredZoom) {
    // Declared before the environment, so it is destroyed after it: the variable does not outlast
    // the directory it names.
    support::TempDir config;  // the clamped factor is saved back
    support::ScopedEnv env;
    // Keeps the save away from the settings of whoever runs the test.
    env.set("XDG_CONFIG_HOME", config.path());
    platform::settings::Settings stored;
    stored.zoom = 7;
    // Must be registered before build(), which reads the zoom while it makes the window.
    app.state().manage(std::make_shared<SettingsState>(stored));
    ASSERT_TRUE(windows::build(app, "main", shell::START_PAGE_URL, std::nullopt, true));
    EXPECT_EQ(app.windows["main"].zoom, 3.0);
    EXPECT_EQ(std::count(app.calls.begin(), app.calls.end(), "zoom main"), 1);
}

// Default settings leave the zoom at 1, which a new window has already.
TEST_F(WindowsFixture, ZoomOfOneMakesNoCall) {
    app.state().manage(std::make_shared<SettingsState>(platform::settings::Settings{}));
    ASSERT_TRUE(windows::build(app, "main", shell::START_PAGE_URL, std::nullopt, true));
    EXPECT_EQ(std::count(app.calls.begin(), app.calls.end(), "zoom main"), 0);
}

}  // namespace

namespace {

// Records each title together with its window's label, so a title given to the wrong window shows.
struct TitledApp : testing::FakeApp {
    void set_title(const std::string& label, const std::string& title) override { titles.emplace_back(label, title); }
    std::vector<std::pair<std::string, std::string>> titles;
};

// The title passes from the title_changed hook to the app's set_title. The fixture is not used, as
// its app is a plain FakeApp, so the Site is registered here.
TEST(WindowsTitle, WindowsStartAsDovrelAndFollowTheDocument) {
    TitledApp app;
    app.state().manage(std::make_shared<common::Site>(common::Site{SITE}));
    ASSERT_TRUE(windows::build(app, "w7", "https://app.example.test/", std::nullopt, true));
    EXPECT_EQ(app.windows["w7"].spec.title, "Dovrel");
    app.windows["w7"].spec.hooks.title_changed("w7", "Agenda");
    EXPECT_EQ(app.titles, (std::vector<std::pair<std::string, std::string>>{{"w7", "Agenda"}}));
}

}  // namespace
