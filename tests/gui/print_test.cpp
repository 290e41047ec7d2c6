// A page's own window.print(): only a page of the site's origin opens the print dialog with it. The start
// page and frames of any other origin inside a site page get none. A frame's window.print() after its
// document has loaded does not return while the dialog it opened is open: one that returns, with no dialog
// closed by the test, opened none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "bridge/permissions.h"
#include "gui/rig.h"
#include "shell/gtk_shell.h"
#include "support/log_capture.h"

using namespace gui;

namespace {

// True when process `pid` shows a window titled "Print".
bool print_dialog_shown(int pid) {
    for (auto w : x11::windows_of(pid))
        if (x11::viewable(w) && x11::title(w) == "Print") return true;
    return false;
}

TEST(PagePrint, OnlyASitePagesOwnWindowPrintOpensTheDialog) {
    Env env;
    // Each frame prints when asked and says so once its window.print() has returned; then the page itself.
    env.site.start(R"(
        var FRAME = '<script>addEventListener("message", function () {' +
          ' print(); parent.postMessage("printed", "*"); });<\/script>';
        function inFrame(who, attributes) {
          return new Promise(function (done) {
            var f = document.createElement('iframe');
            for (var name in attributes) f.setAttribute(name, attributes[name]);
            addEventListener('message', function heard(e) {
              if (e.source !== f.contentWindow) return;
              removeEventListener('message', heard);
              report({ kind: 'returned', who: who });
              done();
            });
            f.onload = function () { f.contentWindow.postMessage('print', '*'); };
            document.body.appendChild(f);
          });
        }
        addEventListener('load', function () {
          inFrame('sandboxed', { sandbox: 'allow-scripts allow-modals', srcdoc: FRAME })
            .then(function () { return inFrame('data', { src: 'data:text/html,' + encodeURIComponent(FRAME) }); })
            .then(function () { setTimeout(function () { print(); report({ kind: 'returned', who: 'top' }); }, 0); });
        });)");
    auto app = env.launch();
    // The reports come each on a request of its own, in any order: the page's own (held until the page's
    // loads end, it returns at once) may come before the last frame's.
    std::set<std::string> returned;
    while (!returned.count("data") || !returned.count("sandboxed")) {
        auto r = env.site.wait_for("returned", 20s);
        ASSERT_TRUE(r) << "a frame's window.print() did not return: a print dialog holds it\n" << app->output();
        returned.insert((*r)["who"].get<std::string>());
    }
    // Refused by the app, not by WebKit (the log has one line per window and command: the first call's).
    EXPECT_TRUE(app->wait_output("page call refused in window main (about:srcdoc): Command plugin:webview|print not "
                                 "allowed by ACL"))
        << app->output();

    // The site's page itself: the dialog (WebKit may print once the page's frames have loaded, after the
    // call has returned).
    EXPECT_TRUE(close_print_dialog(app->pid())) << app->output();
    if (!returned.count("top")) {
        auto top = env.site.wait_for("returned", 20s);
        ASSERT_TRUE(top) << app->output();
        EXPECT_EQ((*top)["who"], "top");
    }
}

// A frame that may not print and calls print() while it loads (a print WebKit would hold until its load
// ends) leaves the site page's own print as it was: the page's print() while its image comes still opens
// the dialog.
TEST(PagePrint, ARefusedFramesHeldPrintLeavesTheSitesOwn) {
    Env env;
    env.site.start(R"(
        var frame = '<body><script>print();<\/script><img src="' + location.origin + '/slow?s=1"></body>';
        addEventListener('load', function () {
          var f = document.createElement('iframe');
          // WebKit makes the frame's held request as its loads end, around its load event.
          f.onload = function () {
            setTimeout(function () {
              var late = new Image();
              late.src = '/slow?s=1';
              document.body.appendChild(late);
              print();
              report({ kind: 'returned' });
            }, 200);
          };
          f.src = 'data:text/html,' + encodeURIComponent(frame);
          document.body.appendChild(f);
        });)");
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("returned", 20s)) << app->output();
    EXPECT_TRUE(close_print_dialog(app->pid())) << app->output();
    EXPECT_TRUE(app->wait_output("page call refused in window main (data:text/html")) << app->output();
}

// A frame that may not print cannot borrow a grant of the site's: not by a note of another document, frame
// or moment. Each row's script makes a print request of a `data:` frame in a site page that the app once
// judged as a site page's, and reports "done"; the print is refused and logged, and no dialog opens.
TEST(PagePrint, AFrameCannotBorrowTheSitesGrant) {
    struct Row {
        const char* name;
        const char* script;
    };
    const Row rows[] = {
        // The frame calls print() while it loads (its image comes late), so WebKit holds the request until
        // the load ends. Meanwhile it keeps the print of a child frame's first document, moves the child on
        // to a page of the site and calls it: that print belongs to a document that is gone.
        {"a held request and a print kept from a gone document", R"(
            var frame = '<body><script>print();' +
              'var c = document.createElement("iframe"); document.body.appendChild(c);' +
              'var kept = c.contentWindow.print;' +
              'c.onload = function () { try { kept(); } catch (e) {} parent.postMessage("done", "*"); };' +
              'c.src = "' + location.origin + '/echo";' +
              '<\/script><img src="' + location.origin + '/slow"></body>';
            addEventListener('message', function (e) { if (e.data === 'done') report({ kind: 'done' }); });
            addEventListener('load', function () {
              var f = document.createElement('iframe');
              f.src = 'data:text/html,' + encodeURIComponent(frame);
              document.body.appendChild(f);
            });)"},
        // A frame of the site prints while it loads (held), and is moved on to a `data:` page before its
        // load ends (its image comes only as the test ends); that page prints with document.execCommand,
        // which WebKit does at once.
        {"a frame moved on between its call and a request", R"(
            if (window !== top) {
              var late = document.createElement('img');
              late.src = '/slow?s=600';
              document.body.appendChild(late);
              print();
              parent.postMessage('called', '*');
              return;
            }
            var moved = '<script>document.execCommand("print"); parent.postMessage("done", "*");<\/script>';
            addEventListener('message', function (e) {
              var f = document.querySelector('iframe');
              if (e.data === 'called') f.src = 'data:text/html,' + encodeURIComponent(moved);
              if (e.data === 'done') report({ kind: 'done' });
            });
            addEventListener('load', function () {
              var f = document.createElement('iframe');
              f.src = '/';
              document.body.appendChild(f);
            });)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Env env;
        env.site.start(row.script);
        auto app = env.launch();
        const std::string refused = "page call refused in window main (data:text/html";
        bool dialog = false;
        x11::wait_until(
            [&] {
                return app->output().find(refused) != std::string::npos || (dialog = print_dialog_shown(app->pid()));
            },
            SLOW_ANSWER + 20s);
        // No dialog may open after the refusal either. One that opened holds the call that asked for it.
        std::this_thread::sleep_for(1s);
        dialog = dialog || print_dialog_shown(app->pid());
        if (dialog) close_print_dialog(app->pid());
        EXPECT_FALSE(dialog) << "the print dialog opened\n" << app->output();
        EXPECT_NE(app->output().find(refused + " ("), std::string::npos) << app->output();
        EXPECT_TRUE(env.site.wait_for("done", 10s)) << app->output();
    }
}

// The start page cannot be made to call anything from outside the app: the shell runs in this process
// with the app's grants and shows it, and the test calls window.print() in it.
TEST(PagePrint, TheStartPagesWindowPrintOpensNoDialog) {
    support::LogCapture log;
    bridge::permissions::Authority authority;
    auto site = common::url::parse("http://127.0.0.1:9/");
    ASSERT_TRUE(site);
    ASSERT_TRUE(authority.add(bridge::permissions::site_capability(*site)));
    ASSERT_TRUE(authority.add(bridge::permissions::start_capability()));

    shell::ShellOptions options;
    options.app_id = "be.dovrel.desktop.PrintTest";
    options.program_name = "dovrel-print-test";
    options.webext_dir = std::string(DOVREL_BINARY_DIR) + "/webext";
    auto shell = shell::GtkShell::create(options);

    std::optional<common::Expected<std::string>> result;  // main thread
    std::atomic<bool> done{false}, dialog{false};
    // A dialog that came up is closed, so its window.print() returns and the test ends.
    std::thread watcher([&] {
        x11::wait_until([&] { return done.load() || (dialog = print_dialog_shown(getpid())); }, 60s);
        if (dialog) {
            for (auto w : x11::windows_of(getpid()))
                if (x11::title(w) == "Print") x11::request_close(w);
        }
        if (!done) x11::wait_until([&] { return done.load(); }, 30s);
        if (!done) shell->exit(1);
    });
    char name[] = "dovrel-print-test";
    char* argv[] = {name, nullptr};
    const int code = shell->run(1, argv, [&](shell::App& app) -> common::Status {
        app.set_permission_gate([&authority](const shell::Call& call) {
            return authority.check(call.command, call.window, call.frame_url);
        });
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = shell::START_PAGE_URL;
        spec.hooks.load_finished = [&app, &result, &done, asked = false](const std::string&,
                                                                         const std::string&) mutable {
            if (std::exchange(asked, true)) return;
            app.eval("main", "print(); 'returned'", [&app, &result, &done](common::Expected<std::string> r) {
                result = std::move(r);
                done = true;
                app.exit(0);
            });
        };
        return app.build_window(spec);
    });
    done = true;
    watcher.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(dialog) << "the start page's window.print() opened the print dialog";
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ(**result, "\"returned\"");
    EXPECT_EQ(log.count("page call refused in window main (dovrel-app://app/index.html): Command plugin:webview|print "
                        "not allowed by ACL"),
              1u);
}

}  // namespace
