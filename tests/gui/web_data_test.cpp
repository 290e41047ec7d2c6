// The web view's own data: a site's sign-in cookie outlives the app, and whatever the app and WebKit write
// under the user's home is the user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/config.h"
#include "gui/rig.h"
#include "support/desktop_bus.h"

using namespace gui;
namespace desktop = support::desktop;
namespace fs = std::filesystem;

namespace {

const std::string BUS = common::config::IDENTIFIER;
const std::string PATH = "/be/dovrel/desktop";

// Quits the app through its menu and waits for it to end.
void quit(AppProcess& app) {
    ASSERT_TRUE(x11::wait_until([&] { return desktop::activate_action(BUS, PATH, "menu", "quit"); }));
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

// The page's first run: a sign-in cookie that lasts a day, a cookie for this session only, and the page's
// other stores (local storage, IndexedDB, the cache API); then a request that carries what it has.
const char* FIRST_RUN = R"(
    document.cookie = 'signin=abc; Max-Age=86400; path=/';
    document.cookie = 'tab=1; path=/';
    localStorage.setItem('seen', '1');
    var open = indexedDB.open('db', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('s'); };
    open.onsuccess = function () {
      caches.open('c').then(function (c) { return c.put('/x', new Response('x')); })
        .finally(function () { fetch('/echo'); });
    };)";

// A later run: only the request.
const char* LATER_RUN = "fetch('/echo');";

}  // namespace

TEST(WebData, SignInCookieOutlivesARestartASessionCookieDoesNot) {
    Env env;
    env.site.start(FIRST_RUN);
    auto app = env.launch();
    auto request = env.site.wait_for("request");
    ASSERT_TRUE(request) << app->output();
    EXPECT_EQ((*request)["cookie"], "signin=abc; tab=1");
    quit(*app);

    env.site.set_script(LATER_RUN);
    app = env.launch();
    request = env.site.wait_for("request");
    ASSERT_TRUE(request) << app->output();
    EXPECT_EQ((*request)["cookie"], "signin=abc");
    quit(*app);

    // The cookies live in the web view's data folder of the app's own, apart from the per-user install.
    const fs::path data = env.home / ".local/share/dovrel-desktop";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"web"});
    EXPECT_TRUE(fs::is_regular_file(data / "web/cookies.sqlite"));
}

// Every folder and file the app and its web processes made under the home: the app's own, WebKit's data
// and caches, and whatever the libraries below them write there. The folders that an earlier version's web
// view left open are closed too.
TEST(WebData, NothingUnderTheHomeIsOpenToOthers) {
    Env env;
    for (const char* old : {".cache/dovrel-desktop", ".local/share/dovrel-desktop"}) {
        const fs::path folder = env.home / old;
        fs::create_directories(folder);
        for (fs::path p = folder.parent_path(); p != env.home.path(); p = p.parent_path())
            fs::permissions(p, fs::perms(0700));
        fs::permissions(folder, fs::perms(0755));
    }
    env.site.start(FIRST_RUN);
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("request")) << app->output();
    quit(*app);

    int seen = 0;
    for (auto it = fs::recursive_directory_iterator(env.home.path()); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
        if (S_ISLNK(st.st_mode)) continue;
        ++seen;
        EXPECT_EQ(st.st_mode & 077, 0u) << it->path() << " has mode " << std::oct << (st.st_mode & 07777);
    }
    EXPECT_GT(seen, 10);  // the walk saw the app's and WebKit's files
    EXPECT_TRUE(fs::exists(env.home / ".local/share/dovrel-desktop/web/cookies.sqlite"));
}
