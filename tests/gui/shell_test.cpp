// The app as a user meets it: started as a process under Xvfb, with its site at a loopback server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "gui/a11y.h"
#include "gui/rig.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_env.h"

using namespace gui;

namespace {

// The accent colour of the start page's button (light appearance): seen only while the card shows.
constexpr unsigned CARD_BUTTON = 0xb4593a;

unsigned long wait_window(AppProcess& app, const std::string& label) {
    unsigned long w = 0;
    x11::wait_until([&] { return (w = x11::find_window(app.pid(), label)) != 0; });
    return w;
}

// Kills (SIGKILL) every web process the app has started, found among its descendants by name; how many.
int kill_web_processes(int app) {
    std::set<int> tree{app};
    std::vector<std::pair<int, int>> web;  // pid, parent
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : support::processes()) {
            if (tree.count(p.parent) && tree.insert(p.pid).second) {
                grew = true;
                if (p.name.starts_with("WebKitWebProces")) web.emplace_back(p.pid, p.parent);
            }
        }
    }
    for (const auto& [pid, parent] : web) kill(pid, SIGKILL);
    return static_cast<int>(web.size());
}

// The times of the output's log lines that end with `text`, as the log writes them (whole seconds, UTC).
std::vector<std::time_t> log_times(const std::string& output, const std::string& text) {
    std::vector<std::time_t> times;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(text)) continue;
        std::tm tm{};
        if (strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) times.push_back(timegm(&tm));
    }
    return times;
}

// When the main window's page was reloaded after its web process ended, in seconds after the first such reload,
// by the log's times. A reload that waits is due 10 s after the one before it was due (the first is at once);
// whole seconds cut every time alike, so one that came on time is never seen sooner than 10 s times its place.
std::vector<std::time_t> reload_times(const std::string& output) {
    auto times = log_times(output, "web process of window main ended (crashed); reloading its page");
    if (times.empty()) return times;
    const auto first = times.front();
    for (auto& time : times) time -= first;
    return times;
}

}  // namespace

// The main window's web process killed from outside: the log says why and the page loads again. Killed
// again at once, it is not reloaded at once: a page that ends its process as it loads must not loop. It is
// reloaded once 10 s have passed since the reload before, as the log's times show.
TEST(Shell, AWindowWhoseWebProcessDiesIsReloadedAtOnceButNotAgainWithinTenSeconds) {
    Env env;
    env.site.start();
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();
    ASSERT_GE(kill_web_processes(app->pid()), 1);
    EXPECT_TRUE(app->wait_output("web process of window main ended (crashed); reloading its page")) << app->output();
    auto again = env.site.wait_for("load");
    ASSERT_TRUE(again) << app->output();
    EXPECT_EQ((*again)["desktop"], "object");  // the reloaded page has its page object

    ASSERT_GE(kill_web_processes(app->pid()), 1);
    EXPECT_TRUE(app->wait_output("web process of window main ended (crashed); reloading its page in ")) << app->output();
    ASSERT_TRUE(env.site.wait_for("load", 30s)) << app->output();
    const auto reloads = reload_times(app->output());
    ASSERT_EQ(reloads.size(), 2u) << app->output();
    EXPECT_GE(reloads[1], 10) << app->output();
}

TEST(Shell, StartPageMovesOnToTheSite) {
    Env env;
    env.site.start();
    auto app = env.launch();
    auto load = env.site.wait_for("load");
    ASSERT_TRUE(load) << app->output();
    EXPECT_EQ((*load)["href"], env.site.url());
    EXPECT_EQ((*load)["desktop"], "object");  // the site's page got its page object
    // The start page probed the site before the page itself was loaded.
    EXPECT_GE(env.site.requests(), 2);
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u);
    EXPECT_TRUE(x11::wait_until([&] { return x11::viewable(main); }));
}

TEST(Shell, NoConnectionCardUntilTheSiteComesBack) {
    Env env;  // the site is down
    auto app = env.launch();
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u) << app->output();
    EXPECT_TRUE(x11::wait_until([&] { return x11::count_colour(main, CARD_BUTTON) > 200; }))
        << "no card\n" << app->output();
    env.site.start();
    auto load = env.site.wait_for("load", 12s);
    ASSERT_TRUE(load) << app->output();
    EXPECT_EQ((*load)["href"], env.site.url());
    EXPECT_TRUE(x11::wait_until([&] { return x11::count_colour(main, CARD_BUTTON) == 0; }));
}

// The pages get the interface language: navigator.language (which chooses the start page's texts) and
// Accept-Language follow LANGUAGE as the menus do.
TEST(Shell, PagesGetTheInterfaceLanguage) {
    for (const char* language : {"fr", "nl_BE"}) {
        SCOPED_TRACE(language);
        Env env;
        env.site.start("fetch('/echo', { method: 'POST', body: navigator.language });");
        auto app = env.launch({}, {{"LANGUAGE", language}});
        auto request = env.site.wait_for("request");
        ASSERT_TRUE(request) << app->output();
        const bool fr = language == std::string("fr");
        // The start page picks its texts by the first two letters of navigator.language, as choose does.
        EXPECT_EQ(platform::i18n::choose({(*request)["body"].get<std::string>()}),
                  fr ? platform::i18n::Lang::Fr : platform::i18n::Lang::Nl) << *request;
        EXPECT_EQ((*request)["accept_language"], fr ? "fr" : "nl-BE,nl;q=0.90") << *request;
    }
}

// The start page's card, as a screen reader reads it, is in the interface language.
TEST(Shell, TheNoConnectionCardIsInTheInterfaceLanguage) {
    for (const auto& [language, expected] : {std::pair{"fr", "heading: Pas de connexion"},
                                             std::pair{"nl_BE", "heading: Geen verbinding"}}) {
        SCOPED_TRACE(language);
        const std::string heading = expected;  // clang before 16 lets no lambda capture a structured binding
        Env env;  // the site is down
        auto app = env.launch({}, {{"LANGUAGE", language}});
        std::vector<std::string> texts;
        EXPECT_TRUE(x11::wait_until([&] {
            texts = a11y::texts(app->pid());
            return std::find(texts.begin(), texts.end(), heading) != texts.end();
        })) << nlohmann::json(texts) << app->output();
    }
}

TEST(Shell, SecondLaunchWithASignInReturnReachesThePageAndExits) {
    Env env;
    env.site.start();
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u);
    x11::request_close(main);
    ASSERT_TRUE(x11::wait_until([&] { return !x11::viewable(main); }));

    auto second = env.launch({"be.dovrel.desktop://auth/social?code=a+b%21"});
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
    auto social = env.site.wait_for("social");
    ASSERT_TRUE(social) << app->output();
    EXPECT_EQ((*social)["detail"], nlohmann::json({{"code", "a b!"}}));
    EXPECT_TRUE(x11::wait_until([&] { return x11::viewable(main); }));
    EXPECT_TRUE(app->wait_output("social sign-in returned"));
    EXPECT_EQ(app->output().find("a b!"), std::string::npos) << "a value of the link was logged";

    // Bytes that are not UTF-8, raw or escaped, harm nothing.
    for (const char* link : {"be.dovrel.desktop://auth/social?code=\xff\xfe", "be.dovrel.desktop://au\xffth/x",
                             "be.dovrel.desktop://auth/social?code=%ff"}) {
        auto odd = env.launch({link});
        EXPECT_EQ(odd->wait_exit(), 0) << odd->output();
    }
    EXPECT_TRUE(app->wait_output("dovrel link ignored: au%EF%BF%BDth/x"));
    for (const char* code : {"\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd"}) {
        auto replaced = env.site.wait_for("social");
        ASSERT_TRUE(replaced) << app->output();
        EXPECT_EQ((*replaced)["detail"], nlohmann::json({{"code", code}}));
    }
    EXPECT_TRUE(app->running());
}

TEST(Shell, ClosingMainHidesItAndAPlainSecondLaunchShowsIt) {
    Env env;
    env.site.start();
    auto app = env.launch();
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u) << app->output();
    ASSERT_TRUE(x11::wait_until([&] { return x11::viewable(main); }));
    const auto size = x11::size(main);
    ASSERT_TRUE(size);
    x11::request_close(main);
    EXPECT_TRUE(x11::wait_until([&] { return !x11::viewable(main); }));
    // Its size (the window's: its web view's 1280 x 820 and the menu bar) and place were kept for the next start.
    nlohmann::json saved;
    EXPECT_TRUE(x11::wait_until([&] {
        saved = nlohmann::json::parse(support::read_file(env.home / ".config/Dovrel/.window-state.json"), nullptr, false);
        return saved.is_object() && saved.contains("main");
    }));
    EXPECT_EQ(saved["main"]["width"], 1280) << saved;
    EXPECT_GT(saved["main"]["height"], 820) << saved;
    EXPECT_EQ(saved["main"]["height"], size->second) << saved;

    // The app is still there: a second start hands over to it and ends, and the same window comes back.
    auto second = env.launch();
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
    EXPECT_TRUE(x11::wait_until([&] { return x11::viewable(main); }));
    EXPECT_EQ(x11::find_window(app->pid(), "main"), main) << "the hidden window was rebuilt";
    EXPECT_TRUE(app->running());
}

TEST(Shell, AMiscasedFlagStartsNormallyAndAnySecondStartShowsMain) {
    Env env;
    env.site.start();
    // Neither is "--autostart": an ordinary start, with its window.
    auto app = env.launch({"--AUTOSTART", "-autostart"});
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u) << app->output();
    ASSERT_TRUE(x11::wait_until([&] { return x11::viewable(main); })) << app->output();
    EXPECT_TRUE(app->wait_output(" (at login: false)"));
    // The window has the app's icon: 32 x 32 pixels.
    auto icon = x11::cardinals(main, "_NET_WM_ICON");
    ASSERT_EQ(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);

    // A second start with an option nobody knows, or a file name, only shows the main window.
    for (std::vector<std::string> args : {std::vector<std::string>{"--foo"}, {"notes.txt"}}) {
        SCOPED_TRACE(args[0]);
        x11::request_close(main);
        ASSERT_TRUE(x11::wait_until([&] { return !x11::viewable(main); }));
        auto second = env.launch(args);
        EXPECT_EQ(second->wait_exit(), 0) << second->output();
        EXPECT_TRUE(x11::wait_until([&] { return x11::viewable(main); })) << app->output();
    }
    EXPECT_EQ(app->output().find("notes.txt"), std::string::npos) << app->output();
    EXPECT_EQ(app->output().find("dovrel link ignored"), std::string::npos) << app->output();
    EXPECT_TRUE(app->running());
}

// What saves cut short left (a hidden temporary beside a file saved whole, or in Downloads) is taken away by the
// app that goes on running, and by it alone: a second start, which hands over to it and ends, leaves the
// temporary files of saves the running app has under way.
TEST(Shell, OnlyTheRunningAppRemovesWhatSavesCutShortLeft) {
    Env env;
    env.site.start();
    const std::string config = env.home / ".config/Dovrel";
    const std::string downloads = env.home / "Downloads";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(downloads);
    ASSERT_TRUE(support::write_file(env.home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
    const std::string left[] = {config + "/.desktop-settings.json.dovrel-tmp-a1B2c3",
                                downloads + "/.download.dovrel-tmp-a1B2c3"};
    for (const auto& path : left) ASSERT_TRUE(support::write_file(path, "half a file"));
    ASSERT_TRUE(support::write_file(downloads + "/Report.pdf", "whole"));
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();
    for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(support::read_file(downloads + "/Report.pdf"), "whole");
    EXPECT_TRUE(app->wait_output(" INFO  removed 1 temporary download file(s) left by an interrupted save\n"));

    const std::string under_way[] = {config + "/.desktop-settings.json.dovrel-tmp-q1w2e3",
                                     downloads + "/.download.dovrel-tmp-q1w2e3"};
    for (const auto& path : under_way) ASSERT_TRUE(support::write_file(path, "half a file"));
    auto second = env.launch();
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
    for (const auto& path : under_way) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(Shell, TheMainWindowComesBackAtItsSavedSize) {
    Env env;
    env.site.start();
    std::filesystem::create_directories(env.home / ".config/Dovrel");
    ASSERT_TRUE(support::write_file(env.home / ".config/Dovrel/.window-state.json",
                                    R"({"main":{"x":40,"y":50,"width":900,"height":700,"maximized":false}})"));
    auto app = env.launch();
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u) << app->output();
    EXPECT_TRUE(support::eventually_equals([&] { return x11::size(main); }, std::make_optional(std::make_pair(900, 700))));
}

// FIFOs in place of the files read at start and at the main window's making: nothing waits for a writer,
// the main window comes up on the site, and the log says which files were skipped, all but the settings,
// which are read silently. The list of the user's folders is read when the app looks for its Downloads.
TEST(Shell, FifosInPlaceOfTheSettingsFilesHoldNothingUp) {
    Env env;
    env.site.start();
    const std::string folder = env.home / ".config/Dovrel";
    std::filesystem::create_directories(folder);
    const std::string logged[] = {folder + "/.window-state.json", folder + "/user-defaults.ini",
                                  env.home / ".config/user-dirs.dirs"};
    const std::string settings = folder + "/desktop-settings.json";
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
    for (const auto& path : logged) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    auto app = env.launch();
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u) << app->output();
    EXPECT_TRUE(x11::wait_until([&] { return x11::viewable(main); })) << app->output();
    EXPECT_TRUE(env.site.wait_for("load")) << app->output();
    for (const auto& path : logged) {
        EXPECT_TRUE(app->wait_output(" INFO  file skipped: " + path + ": a FIFO, not a regular file\n"))
            << app->output();
    }
    // The settings were read at the start, long before the window state.
    EXPECT_EQ(app->output().find("file skipped: " + settings), std::string::npos) << app->output();
}

TEST(Shell, AtLoginTheMainWindowStaysHiddenWhenTheSettingsSaySo) {
    Env env;
    env.site.start();
    std::filesystem::create_directories(env.home / ".config/Dovrel");
    ASSERT_TRUE(support::write_file(env.home / ".config/Dovrel/desktop-settings.json",
                                    R"({"open_window_at_login":false,"autostart_registered":true})"));
    auto app = env.launch({"--autostart"});
    // The start page runs in the hidden window and moves on to the site.
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();
    unsigned long main = x11::find_window(app->pid(), "main");
    EXPECT_TRUE(main == 0 || !x11::viewable(main));
    auto second = env.launch();
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_TRUE(x11::wait_until([&] {
        main = x11::find_window(app->pid(), "main");
        return main && x11::viewable(main);
    }));
}

TEST(Shell, WithAnOfflineSnapshotTheFirstFailedProbeOpensTheSiteAllTheSame) {
    Env env;
    env.site.start(R"(
        var cache = window.dovrelDesktop.offlineCache;
        cache.wipe('m1').then(function () { return cache.write({ user: { id: 'm1' }, week: [] }); })
          .then(function () { report({ kind: 'seeded' }); },
                function (e) { report({ kind: 'seeded', error: String(e.message || e) }); });)");
    {
        auto first = env.launch();
        auto seeded = env.site.wait_for("seeded");
        ASSERT_TRUE(seeded) << first->output();
        ASSERT_FALSE(seeded->contains("error")) << *seeded;
    }
    // The site now takes each request and fails it when the test lets go of it.
    env.site.start_unanswering();
    auto app = env.launch();
    unsigned long main = wait_window(*app, "main");
    ASSERT_NE(main, 0u) << app->output();
    auto probe = env.site.wait_for("unanswered");
    ASSERT_TRUE(probe) << app->output();
    EXPECT_EQ((*probe)["navigation"], false);
    env.site.let_go();
    // The failed probe, with a snapshot in the cache: the start page opens the site instead of the card.
    auto opened = env.site.wait_for("unanswered");
    ASSERT_TRUE(opened) << app->output();
    EXPECT_EQ((*opened)["navigation"], true) << "the first failed probe did not open the site";
    EXPECT_TRUE(app->wait_output("offline cache read: "));
    // No card can show before a later probe fails, and none has been let go of.
    EXPECT_EQ(x11::count_colour(main, CARD_BUTTON), 0);
    env.site.let_go();
    // The site failed to load and the start page stayed; its next probe fails too: now the card shows.
    auto retry = env.site.wait_for("unanswered", 20s);
    ASSERT_TRUE(retry) << app->output();
    EXPECT_EQ((*retry)["navigation"], false);
    env.site.let_go();
    EXPECT_TRUE(x11::wait_until([&] { return x11::count_colour(main, CARD_BUTTON) > 200; }));
}

TEST(Shell, ANonHttpsApiAddressStopsTheStart) {
    Env env;
    auto app = env.launch({}, {{"DOVREL_API_URL", "http://example.org"}});
    EXPECT_EQ(app->wait_exit(), 101);
    EXPECT_NE(app->output().find("the workstation cannot start: refusing a non-HTTPS API address: http://example.org"),
              std::string::npos)
        << app->output();
}

// Killed again within 10 s of its reload, the window's page is not reloaded at once but once those 10 s have
// passed, each time it happens: the window never stays blank.
TEST(Shell, AWindowWhoseWebProcessKeepsDyingComesBackEachTime) {
    Env env;
    env.site.start("report({ kind: 'page', id: Math.random() });");
    auto app = env.launch();
    auto page = env.site.wait_for("page");
    ASSERT_TRUE(page) << app->output();
    std::set<double> ids{(*page)["id"].get<double>()};
    for (int kill = 1; kill <= 3; ++kill) {
        ASSERT_GE(kill_web_processes(app->pid()), 1);
        auto back = env.site.wait_for("page", 30s);
        ASSERT_TRUE(back) << "kill " << kill << "\n" << app->output();
        EXPECT_TRUE(ids.insert((*back)["id"].get<double>()).second) << "kill " << kill;
    }
    // The second and third came within 10 s of the reload before them: they waited until those 10 s had passed.
    const std::string out = app->output();
    const std::string waited = "web process of window main ended (crashed); reloading its page in ";
    size_t count = 0;
    for (auto at = out.find(waited); at != std::string::npos; at = out.find(waited, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << out;
    const auto reloads = reload_times(out);
    ASSERT_EQ(reloads.size(), 3u) << out;
    EXPECT_GE(reloads[1], 10) << out;
    EXPECT_GE(reloads[2], 20) << out;
}
