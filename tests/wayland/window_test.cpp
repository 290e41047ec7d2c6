// The app's windows under a real Wayland compositor: scripts/test-session runs these under a private
// headless mutter with GDK_BACKEND=wayland (label "wayland"); elsewhere they skip. Wayland lets no other
// client look at the app's windows, so the tests read what the app tells the compositor (its
// WAYLAND_DEBUG log), what the site's page sees (its visibility) and what the app saves, and drive the
// windows through the app's own actions on the session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "common/config.h"
#include "gui/rig.h"
#include "shell/notifier_gtk.h"
#include "support/desktop_bus.h"
#include "support/eventually.h"
#include "support/main_context.h"
#include "support/notification_server.h"
#include "support/temp_env.h"

using namespace gui;
namespace desktop = support::desktop;

namespace {

const std::string APP_BUS = common::config::IDENTIFIER;
const std::string APP_PATH = "/be/dovrel/desktop";
const std::string MAIN_PATH = APP_PATH + "/window/1";  // "main" is the app's first window

// The site's page reports each change of its visibility as {"kind":"view","state":...}.
constexpr const char* VIEW_SCRIPT = R"(
document.addEventListener('visibilitychange', function () { report({ kind: 'view', state: document.visibilityState }); });
report({ kind: 'view', state: document.visibilityState });
)";

// Runs `then` once the site's page has the focus: its window is the active one, with the keyboard's focus,
// which comes from the compositor a while after the window is shown.
constexpr const char* WHEN_FOCUSED = R"(
function whenFocused(then) {
  if (document.hasFocus()) then();
  else window.addEventListener('focus', function () { then(); }, { once: true });
}
)";

bool under_wayland() {
    const char* backend = std::getenv("GDK_BACKEND");
    return backend && std::string(backend) == "wayland" && std::getenv("WAYLAND_DISPLAY");
}

#define SKIP_UNLESS_WAYLAND()                                                                              \
    if (!under_wayland()) {                                                                                    \
        GTEST_SKIP() << "runs under a Wayland compositor only (scripts/test-session's pass with mutter)";    \
    }

// Waits for the page to report that visibility state.
bool wait_view(Site& site, const std::string& state) {
    while (auto r = site.wait_for("view")) {
        if ((*r)["state"] == state) return true;
    }
    return false;
}

// The app id each xdg_toplevel had last, in the order they were made, read from a WAYLAND_DEBUG log.
std::vector<std::string> toplevel_app_ids(const std::string& log) {
    static const std::regex made(R"re(get_toplevel\(new id xdg_toplevel@(\d+)\))re");
    static const std::regex app_id(R"re(xdg_toplevel@(\d+)\.set_app_id\("([^"]*)"\))re");
    std::vector<std::string> ids;
    std::map<std::string, size_t> index;  // a toplevel's object id, reused once it is gone
    std::istringstream in(log);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" -> ") == std::string::npos) continue;  // requests only
        if (std::regex_search(line, m, made)) {
            index[m[1]] = ids.size();
            ids.emplace_back();
        } else if (std::regex_search(line, m, app_id) && index.count(m[1])) {
            ids[index[m[1]]] = m[2];
        }
    }
    return ids;
}

std::map<std::string, std::string> debug_log() { return {{"WAYLAND_DEBUG", "client"}}; }

// The end of a long log, for a failure's message.
std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

}  // namespace

TEST(Wayland, StartPageMovesOnToTheSiteInAWindowOfTheAppsOwnId) {
    SKIP_UNLESS_WAYLAND();
    Env env;
    env.site.start(VIEW_SCRIPT);
    auto app = env.launch({}, debug_log());
    // The site's own page reports that it is shown (a report of another kind before it would be passed over
    // by the wait, so the page's load is not awaited first).
    EXPECT_TRUE(wait_view(env.site, "visible")) << tail(app->output());
    // The compositor matches the window to the desktop entry, and its icon, by the app id.
    EXPECT_TRUE(support::eventually_equals([&] { return toplevel_app_ids(app->output()); },
                                           std::vector<std::string>{"be.dovrel.desktop"}))
        << tail(app->output());
}

// Closing "main" hides it; a second start shows it again and hands the launcher's activation token on, with
// which the running app asks the compositor to activate "main"; a sign-in return from the browser too.
TEST(Wayland, ASecondStartShowsMainWithTheLaunchersActivationToken) {
    SKIP_UNLESS_WAYLAND();
    Env env;
    env.site.start(VIEW_SCRIPT);
    auto app = env.launch({}, debug_log());
    ASSERT_TRUE(wait_view(env.site, "visible")) << tail(app->output());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"plain, no token", {}, std::nullopt},
        {"plain, with a token", {}, "dovrel-token-1"},
        {"sign-in return", {"be.dovrel.desktop://auth/social?code=xyz"}, "dovrel-token-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(desktop::activate_action(APP_BUS, MAIN_PATH, "close", std::nullopt));
        ASSERT_TRUE(wait_view(env.site, "hidden")) << tail(app->output());
        std::map<std::string, std::string> extra;
        if (c.token) extra["XDG_ACTIVATION_TOKEN"] = *c.token;
        auto second = env.launch(c.args, extra);
        EXPECT_EQ(second->wait_exit(), 0) << second->output();
        EXPECT_TRUE(wait_view(env.site, "visible")) << tail(app->output());
        if (c.token) {
            EXPECT_TRUE(app->wait_output("activate(\"" + *c.token + "\", wl_surface@")) << tail(app->output());
        }
    }
    EXPECT_TRUE(app->wait_output("social sign-in returned"));
    // Under Wayland a window's position is not known: none was saved.
    auto saved = nlohmann::json::parse(support::read_file(env.home / ".config/Dovrel/.window-state.json"), nullptr,
                                       false);
    ASSERT_TRUE(saved.is_object() && saved.contains("main")) << saved;
    EXPECT_FALSE(saved["main"].contains("x")) << saved;
    // The window's size: its web view's 1280 x 820 with the menu bar on top.
    EXPECT_EQ(saved["main"]["width"], 1280) << saved;
    EXPECT_GT(saved["main"]["height"], 820) << saved;
}

// A position saved before (in an X11 session) stays; the size is the window's.
TEST(Wayland, HidingMainKeepsThePositionSavedBefore) {
    SKIP_UNLESS_WAYLAND();
    Env env;
    const std::string state = env.home / ".config/Dovrel/.window-state.json";
    std::filesystem::create_directories(env.home / ".config/Dovrel");
    ASSERT_TRUE(support::write_file(state, R"({"main":{"x":100,"y":50,"width":1100,"height":760,"maximized":false}})"));
    env.site.start(VIEW_SCRIPT);
    auto app = env.launch();
    ASSERT_TRUE(wait_view(env.site, "visible")) << tail(app->output());
    ASSERT_TRUE(desktop::activate_action(APP_BUS, MAIN_PATH, "close", std::nullopt));
    ASSERT_TRUE(wait_view(env.site, "hidden")) << tail(app->output());
    auto saved = nlohmann::json::parse(support::read_file(state), nullptr, false);
    EXPECT_EQ(saved, nlohmann::json::parse(R"({"main":{"x":100,"y":50,"width":1100,"height":760,"maximized":false}})"));
}

// File ▸ Print opens the system's print dialog: a toplevel of the app's id too.
TEST(Wayland, ThePrintDialogHasTheAppsId) {
    SKIP_UNLESS_WAYLAND();
    Env env;
    env.site.start(std::string(WHEN_FOCUSED) + "whenFocused(function () { report({ kind: 'focus' }); });");
    auto app = env.launch({}, debug_log());
    // The menu prints the focused window's page.
    ASSERT_TRUE(env.site.wait_for("focus", 30s)) << tail(app->output());
    ASSERT_TRUE(desktop::activate_action(APP_BUS, APP_PATH, "menu", "print"));
    // GTK names a new toplevel after the program first; the app's own id follows a moment later.
    EXPECT_TRUE(support::eventually([&] { return toplevel_app_ids(app->output()); },
                                    [](const std::vector<std::string>& ids) {
                                        return ids.size() >= 2 && std::all_of(ids.begin(), ids.end(), [](const auto& id) {
                                                   return id == "be.dovrel.desktop";
                                               });
                                    }))
        << tail(app->output());
}

// A click on a notification: the activation token the server sends with it goes to GDK, and the window the
// click presents is activated with it. Here in the test's own process, whose Wayland log is read.
TEST(Wayland, ANotificationClicksTokenActivatesTheWindowItPresents) {
    SKIP_UNLESS_WAYLAND();
    setenv("WAYLAND_DEBUG", "client", 1);  // read when GDK connects
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    support::NotificationServer server;
    ASSERT_TRUE(server.running());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    shell::GtkNotifier notifier("Dovrel");
    bool clicked = false;
    notifier.set_listener([&](const std::string&, std::optional<std::int32_t>) {
        clicked = true;
        gtk_window_present(GTK_WINDOW(window));
    });
    ASSERT_TRUE(notifier.show(shell::Notice{7, "Afspraak", "Om tien uur", "Open"}));
    ASSERT_TRUE(server.wait_for(1));

    // The protocol log goes to standard error: to a file while the click is handled.
    support::TempDir dir;
    const std::string log = dir / "wayland.log";
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    server.invoke(server.received().front().id, "default", "dovrel-note-token");
    const bool handled = support::run_until([&] { return clicked; }, 10s);
    gdk_display_flush(gdk_display_get_default());
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    ASSERT_TRUE(handled);
    EXPECT_NE(support::read_file(log).find("activate(\"dovrel-note-token\", wl_surface@"), std::string::npos)
        << support::read_file(log).substr(0, 4000);
    gtk_widget_destroy(window);
}

// Under Wayland GTK never learns that a window was minimized; a window that lost the focus (here by being
// minimized) counts as out of view until it has it again, so the unread count goes to the launcher's badge
// as it does for a minimized window elsewhere.
TEST(Wayland, AMinimizedMainIsOutOfViewForTheBadge) {
    SKIP_UNLESS_WAYLAND();
    support::NotificationServer server;
    ASSERT_TRUE(server.running());
    support::TempDir scratch;
    const std::string script = scratch / "service.json";
    // Every poll answers at once with no message and 6 unread: the badge shows only while no window is in view.
    const nlohmann::json poll = {{"method", "GET"},
                                 {"path", "/api/v1/comms/desktop-devices/me/next"},
                                 {"status", 200},
                                 {"headers", {{"Content-Type", "application/json"}}},
                                 {"body", R"({"messages":[],"unread":6})"},
                                 {"default", true},
                                 {"delay_ms", 200}};
    ASSERT_TRUE(support::write_file(script, nlohmann::json::array({poll}).dump()));
    int port = 0;
    auto service = start_scripted_service(script, scratch.path(), port);
    ASSERT_NE(port, 0) << service->output();

    Env env;
    // Signed in, and "main" has had the focus (a window that never had it does not lose it when minimized).
    env.site.start(std::string(WHEN_FOCUSED) + R"(
Promise.all([dovrelDesktop.notificationsSignedIn({ token: 'dev-tok-9', practitionerId: 'p-9', language: 'nl' }),
             new Promise(whenFocused)])
  .then(function () { report({ kind: 'in' }); });
)");
    auto app = env.launch({}, {{"DOVREL_API_URL", "http://127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(env.site.wait_for("in", 30s)) << tail(app->output());
    // Polls come every 200 ms: while "main" has the focus, none of them shows the count.
    EXPECT_FALSE(server.wait_for_badge(6, 2s));
    ASSERT_TRUE(desktop::activate_action(APP_BUS, MAIN_PATH, "minimize", std::nullopt));
    EXPECT_TRUE(server.wait_for_badge(6, 20s)) << tail(app->output());
}
