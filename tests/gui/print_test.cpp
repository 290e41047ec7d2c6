// A page's own print: the document whose script makes the call prints as its origin allows. Documents of the
// site's origin open the print dialog as often as WebKit itself asks to print them (a bare WebKitGTK view on
// the same page counts its requests), its own about:blank and srcdoc frames included; opaque origins, other
// origins and the app's own pages get none, whatever request of WebKit's they make or borrow. Nothing of
// the page runs inside the call, and a refused call leaves no line in the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <sstream>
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

// The print requests that the bare view (tests/support/bare_print.c) has counted so far.
int bare_prints(const std::string& output) {
    std::istringstream lines(output);
    int prints = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("prints ", 0) == 0) ++prints;
    return prints;
}

// What every row's script has: `done(o)` reports {kind:"done", ...o} once the row's calls have returned and
// any request of WebKit's they could have made has come, then the site page prints once more as a sentinel
// (reported as {kind:"sentinel"} when that print() returns). `busy()` makes a timer set just before it due.
// Frames of the site run the same script.
constexpr char ROW_HELPERS[] = R"(
    function done(o) {
      o = o || {};
      o.kind = 'done';
      report(o);
      setTimeout(function () { print(); report({ kind: 'sentinel' }); }, 1000);
    }
    function busy() { for (var t = Date.now(); Date.now() - t < 30;) {} }
    var BUSY = String(busy);  // for frames of their own
    function atLoad(f) { addEventListener('load', function () { setTimeout(f, 0); }); }
    // A frame of the site runs `inFrame` as it loads; once loaded, the page moves it on, then runs `then`
    // (by default, it is done).
    function siteFrameMovedOn(inFrame, then) {
      if (window !== top) {
        inFrame();
        atLoad(function () { parent.postMessage('ready', '*'); });
        return;
      }
      addEventListener('message', function (e) {
        if (e.data !== 'ready') return;
        var f = document.querySelector('iframe');
        f.onload = function () { setTimeout(then || done, 500); };
        f.contentWindow.location.href = '/echo';
      });
      atLoad(function () {
        var f = document.createElement('iframe');
        f.src = '/';
        document.body.appendChild(f);
      });
    }
    // A document, the page itself or a srcdoc frame of it, prints while it loads and again in its load
    // event, its listener added after that call or before it; the page is done once both have returned.
    function printsLoadingAndAtLoad(inFrame, listenerFirst) {
      var call = 'print();';
      var listener = 'addEventListener("load", function () { print(); parent.postMessage("printed", "*"); });';
      var script = listenerFirst ? listener + call : call + listener;
      addEventListener('message', function (e) { if (e.data === 'printed') setTimeout(done, 500); });
      if (!inFrame) {
        Function(script)();
        return;
      }
      var f = document.createElement('iframe');
      f.srcdoc = '<p>receipt</p><script>' + script + '<\/script>';
      document.body.appendChild(f);
    }
    // A fetch that ends a second from now, and the promise of its end.
    function slowFetch() { return fetch('/slow?s=1').then(function (r) { return r.arrayBuffer(); }); }
    // A data: frame makes a child that runs no script and prints it, which no gate sees: WebKit's request
    // comes outside any call. `then` runs once that print() has returned.
    function dataFrameThief(then) {
      addEventListener('message', function (e) { if (e.data === 'stolen') then(); });
      var f = document.createElement('iframe');
      f.src = 'data:text/html,' + encodeURIComponent('<body><script>' +
        'var c = document.createElement("iframe");' +
        'c.setAttribute("sandbox", "allow-same-origin allow-modals");' +
        'c.onload = function () { c.contentWindow.print(); parent.postMessage("stolen", "*"); };' +
        'c.srcdoc = "<p>child</p>";' +
        'document.body.appendChild(c);<\/script></body>');
      document.body.appendChild(f);
    }
    function thiefThenDone() { dataFrameThief(function () { setTimeout(done, 500); }); }
    // A frame of the site prints while it loads (its image comes only as the test ends); once it has called,
    // the page moves it on with `moveOn(frame)`, and once it has loaded there a data: frame's child prints.
    function loadingSiteFrameMovedOn(moveOn) {
      if (window !== top) {
        var late = document.createElement('img');
        late.src = '/slow?s=600';
        document.body.appendChild(late);
        print();
        parent.postMessage('called', '*');
        return;
      }
      addEventListener('message', function (e) {
        if (e.data !== 'called') return;
        var f = document.querySelector('iframe');
        f.onload = function () { setTimeout(thiefThenDone, 0); };
        moveOn(f);
      });
      atLoad(function () {
        var f = document.createElement('iframe');
        f.src = '/';
        document.body.appendChild(f);
      });
    }
    // A srcdoc frame of the site that prints while it loads, which WebKit holds until its loads end.
    function printingReceipt() {
      var f = document.createElement('iframe');
      f.srcdoc = '<p>receipt</p><script>print();<\/script>';
      document.body.appendChild(f);
      return f;
    }
)";

struct Caller {
    const char* name;
    const char* script;  // after ROW_HELPERS, in the site page as it loads
    // Of the bare view's print requests before "done", those that open no dialog in the app: those for
    // documents of other origins, and those that WebKit makes outside any call while a document of another
    // origin runs script in the page. Every other one opens one.
    int refused;
    bool web_process_sandbox = false;  // the app run with WebKit's web-process sandbox forced on
};

// Each row ends with done(), once any request WebKit held has come: WebKit holds a window.print() while
// the document or one of its loads is under way (its own reports to the site among them), so a row calls it
// only after the loads of the calling frame have ended. Rows that report `ran` set a timer that is due
// when print() is called: it must not have run when print() returns.
const Caller CALLERS[] = {
    // From an event, not a timer's callback, within which WebKit would hold every other timer anyway.
    {"the site page", R"(
        addEventListener('message', function (e) {
          if (e.data !== 'go') return;
          var ran = false;
          setTimeout(function () { ran = true; }, 0);
          busy();
          print();
          done({ ran: ran });
        });
        atLoad(function () { setTimeout(function () { postMessage('go', '*'); }, 300); });)",
     0},
    {"the site page with the web-process sandbox on", R"(
        atLoad(function () { print(); setTimeout(done, 500); });)",
     0, true},
    {"the site page while it loads, twice", R"(
        print();
        print();
        atLoad(function () { setTimeout(done, 500); });)",
     0},
    // WebKit holds the print until the fetch has ended.
    {"the site page with a fetch under way", R"(
        atLoad(function () {
          var slow = slowFetch();
          print();
          slow.then(function () { setTimeout(done, 500); });
        });)",
     0},
    {"the site page, print(); print(); with a fetch under way", R"(
        atLoad(function () {
          var slow = slowFetch();
          print();
          print();
          slow.then(function () { setTimeout(done, 500); });
        });)",
     0},
    // A frame's document goes (its pagehide runs) just before the site page's call.
    {"the site page after removing a frame, with a fetch under way", R"(
        atLoad(function () {
          var f = document.createElement('iframe');
          f.onload = function () {
            setTimeout(function () {
              var slow = slowFetch();
              f.remove();
              print();
              slow.then(function () { setTimeout(done, 500); });
            }, 0);
          };
          f.src = '/echo';
          document.body.appendChild(f);
        });)",
     0},
    {"the site page after removing a frame, while it loads", R"(
        var late = document.createElement('img');
        late.src = '/slow?s=1';
        document.body.appendChild(late);
        var f = document.createElement('iframe');
        f.onload = function () { f.remove(); print(); };
        f.src = '/echo';
        document.body.appendChild(f);
        atLoad(function () { setTimeout(done, 500); });)",
     0},
    {"the site page while it loads, then in its load event", R"(
        printsLoadingAndAtLoad(false, false);)",
     0},
    {"the site page in its load event, listening before it prints while it loads", R"(
        printsLoadingAndAtLoad(false, true);)",
     0},
    {"its srcdoc frame while it loads, then in its load event", R"(
        atLoad(function () { printsLoadingAndAtLoad(true, false); });)",
     0},
    {"its srcdoc frame in its load event, listening before it prints while it loads", R"(
        atLoad(function () { printsLoadingAndAtLoad(true, true); });)",
     0},
    {"the site page in DOMContentLoaded and in its load event", R"(
        addEventListener('DOMContentLoaded', function () { print(); });
        addEventListener('load', function () { print(); setTimeout(done, 500); });)",
     0},
    {"its about:blank frame written by document.write", R"(
        atLoad(function () {
          var f = document.createElement('iframe');
          document.body.appendChild(f);
          f.contentDocument.write('<p>receipt</p>');
          f.contentWindow.print();
          done();
        });)",
     0},
    {"its srcdoc frame", R"(
        atLoad(function () {
          var f = document.createElement('iframe');
          f.onload = function () { f.contentWindow.print(); setTimeout(done, 500); };
          f.srcdoc = '<p>receipt</p>';
          document.body.appendChild(f);
        });)",
     0},
    {"a pop-up window of the site", R"(
        if (window.opener) return;
        atLoad(function () {
          var w = window.open('/echo');
          // The pop-up's first document, about:blank, may have a load event of its own.
          var once = false;
          w.addEventListener('load', function () {
            if (w.location.pathname !== '/echo' || once) return;
            once = true;
            setTimeout(function () { w.print(); setTimeout(done, 500); }, 0);
          });
        });)",
     0},
    {"a data: frame while it loads", R"(
        var ran;
        addEventListener('message', function (e) { if (e.data && 'ran' in e.data) ran = e.data.ran; });
        atLoad(function () {
          var f = document.createElement('iframe');
          f.onload = function () { setTimeout(function () { done({ ran: ran }); }, 500); };
          f.src = 'data:text/html,' + encodeURIComponent('<body><script>' + BUSY +
            'var ran = false; setTimeout(function () { ran = true; }, 0); busy(); print();' +
            'parent.postMessage({ ran: ran }, "*");<\/script><img src="' + location.origin + '/slow?s=1"></body>');
          document.body.appendChild(f);
        });)",
     1},
    // The site page's two calls while it loads come to one request of WebKit's: its dialog comes first, as
    // WebKit makes it before the page's load event, when no document of another origin is there yet.
    {"a data: frame's child without scripts, after the site page's print(); print(); while it loads", R"(
        print();
        print();
        atLoad(function () {
          var f = document.createElement('iframe');
          f.onload = function () { setTimeout(done, 500); };
          f.src = 'data:text/html,' + encodeURIComponent('<body><script>' +
            'var c = document.createElement("iframe");' +
            'c.setAttribute("sandbox", "allow-same-origin allow-modals");' +
            'c.onload = function () { c.contentWindow.print(); };' +
            'c.srcdoc = "<p>child</p>";' +
            'document.body.appendChild(c);<\/script></body>');
          document.body.appendChild(f);
        });)",
     1},
    // A data: frame keeps the print of its child's first document, moves the child on to a page of the site
    // and calls it there: it belongs to a document that is gone.
    {"a print kept from a child that moved to the site", R"(
        atLoad(function () {
          var f = document.createElement('iframe');
          f.onload = function () { setTimeout(done, 500); };
          f.src = 'data:text/html,' + encodeURIComponent('<body><script>' +
            'var c = document.createElement("iframe"); document.body.appendChild(c);' +
            'var kept = c.contentWindow.print;' +
            'c.onload = function () { try { kept(); } catch (e) {} };' +
            'c.src = "' + location.origin + '/echo";<\/script></body>');
          document.body.appendChild(f);
        });)",
     0},
    // A frame of the site prints while it loads (its image comes only as the test ends), and is moved on to
    // a data: page, which prints with document.execCommand.
    {"a site frame moved on to a data: page between its call and its print", R"(
        if (window !== top) {
          var late = document.createElement('img');
          late.src = '/slow?s=600';
          document.body.appendChild(late);
          print();
          parent.postMessage('called', '*');
          return;
        }
        var moved = '<script>document.execCommand("print"); parent.postMessage("printed", "*");<\/script>';
        addEventListener('message', function (e) {
          var f = document.querySelector('iframe');
          if (e.data === 'called') f.src = 'data:text/html,' + encodeURIComponent(moved);
          if (e.data === 'printed') setTimeout(done, 500);
        });
        atLoad(function () {
          var f = document.createElement('iframe');
          f.src = '/';
          document.body.appendChild(f);
        });)",
     1},
    // WebKit refuses a print while a page unloads: a site frame that prints as it is moved on gets none.
    {"a site frame in its pagehide", R"(
        siteFrameMovedOn(function () { addEventListener('pagehide', function () { print(); }); });)",
     0},
    // WebKit refuses it to every document of the page meanwhile.
    {"the site page, from a site frame's pagehide", R"(
        siteFrameMovedOn(function () { addEventListener('pagehide', function () { parent.print(); }); });)",
     0},
    {"a site frame in its beforeunload", R"(
        siteFrameMovedOn(function () { addEventListener('beforeunload', function () { print(); }); });)",
     0},
    // Nor when its pagehide first gives it a document of a new frame's.
    {"a site frame in its pagehide, after adding a frame", R"(
        siteFrameMovedOn(function () {
          addEventListener('pagehide', function () {
            var c = document.createElement('iframe');
            document.body.appendChild(c);
            c.contentWindow.document.body.textContent = 'new';
            print();
          });
        });)",
     0},
    // Nor in a frame sandboxed without allow-modals, though its origin is the site's.
    {"a site frame sandboxed without allow-modals", R"(
        if (window !== top) {
          print();
          atLoad(function () { document.execCommand('print'); parent.postMessage('called', '*'); });
          return;
        }
        addEventListener('message', function (e) { if (e.data === 'called') setTimeout(done, 500); });
        atLoad(function () {
          var f = document.createElement('iframe');
          f.setAttribute('sandbox', 'allow-scripts allow-same-origin');
          f.src = '/';
          document.body.appendChild(f);
        });)",
     0},
    // The site's own frame that runs no script, printed by the site page: WebKit's request comes outside any
    // call, and only the site's documents run script in the page.
    {"its srcdoc frame that runs no script", R"(
        atLoad(function () {
          var f = document.createElement('iframe');
          f.setAttribute('sandbox', 'allow-same-origin allow-modals');
          f.onload = function () { f.contentWindow.print(); setTimeout(done, 500); };
          f.srcdoc = '<p>receipt</p>';
          document.body.appendChild(f);
        });)",
     0},
    // Several documents of the site have prints that WebKit holds, each made as its own loads end: the page
    // with a fetch under way, and a receipt frame that printed while it loaded and is then removed.
    {"the site page with a fetch under way, and its receipt frame removed after it printed", R"(
        atLoad(function () {
          var slow = slowFetch();
          print();
          var f = printingReceipt();
          f.onload = function () { setTimeout(function () { f.remove(); }, 0); };
          slow.then(function () { setTimeout(done, 500); });
        });)",
     0},
    {"the site page with a fetch under way, and its receipt frame that prints once more", R"(
        atLoad(function () {
          var slow = slowFetch();
          print();
          var f = printingReceipt();
          f.onload = function () { setTimeout(function () { f.contentWindow.print(); }, 0); };
          slow.then(function () { setTimeout(done, 500); });
        });)",
     0},
    {"two receipt frames, the one whose print came first removed", R"(
        atLoad(function () {
          var first = document.createElement('iframe');
          first.srcdoc = '<p>first</p><script>print();<\/script><img src="/slow?s=1">';
          document.body.appendChild(first);
          var second = printingReceipt();
          second.onload = function () { setTimeout(function () { second.remove(); }, 0); };
          first.onload = function () { setTimeout(done, 500); };
        });)",
     0},
    // While a data: frame runs script in the page, no request of WebKit's outside a call opens a dialog:
    // its child's print, and the site page's own held print too.
    {"the site page while it loads, after a data: frame's child has printed", R"(
        var late = document.createElement('img');
        late.src = '/slow?s=2';
        document.body.appendChild(late);
        print();
        dataFrameThief(function () {});
        atLoad(function () { setTimeout(done, 500); });)",
     2},
    // A data: frame's child prints after a site document's print() that WebKit never made.
    {"a data: frame's child, after a site frame sandboxed without allow-modals printed", R"(
        if (window !== top) {
          print();
          parent.postMessage('called', '*');
          return;
        }
        addEventListener('message', function (e) { if (e.data === 'called') thiefThenDone(); });
        atLoad(function () {
          var f = document.createElement('iframe');
          f.setAttribute('sandbox', 'allow-scripts allow-same-origin');
          f.src = '/';
          document.body.appendChild(f);
        });)",
     1},
    {"a data: frame's child, after the site page's print from a site frame's pagehide", R"(
        siteFrameMovedOn(function () { addEventListener('pagehide', function () { parent.print(); }); },
                         thiefThenDone);)",
     1},
    {"a data: frame's child, after the site page's print from a site frame's beforeunload", R"(
        siteFrameMovedOn(function () { addEventListener('beforeunload', function () { parent.print(); }); },
                         thiefThenDone);)",
     1},
    // WebKit holds the site page's print while its EventSource is open, and makes it as that closes, when the
    // data: frame is there.
    {"a data: frame's child, after the site page's print with an EventSource open", R"(
        atLoad(function () {
          var events = new EventSource('/events');
          events.onopen = function () {
            print();
            dataFrameThief(function () { events.close(); setTimeout(done, 500); });
          };
        });)",
     2},
    // A site frame prints while it loads, then moves on to a document that runs no script.
    {"a data: frame's child, after a site frame that printed while it loaded was sandboxed and moved on", R"(
        loadingSiteFrameMovedOn(function (f) {
          f.setAttribute('sandbox', 'allow-same-origin');
          f.src = '/echo';
        });)",
     1},
    {"a data: frame's child, after a site frame that printed while it loaded moved on to a sandboxed page", R"(
        loadingSiteFrameMovedOn(function (f) { f.src = '/echo?sandbox'; });)",
     1},
};

void PrintTo(const Caller& caller, std::ostream* out) { *out << caller.name; }

class PagePrint : public testing::TestWithParam<Caller> {};

TEST_P(PagePrint, OpensTheDialogOnlyForTheSitesOrigin) {
    const Caller& caller = GetParam();
    Env env;
    env.site.start(std::string(ROW_HELPERS) + caller.script);
    // WebKit itself first: its print requests until the row is done, then its sentinel's.
    int bare = 0;
    {
        const std::string bare_view = std::string(DOVREL_BINARY_DIR) + "/tests/bare_print";
        auto view = launch_command(env.home.path(), {bare_view, env.site.url()}, {});
        ASSERT_TRUE(env.site.wait_for("done", SLOW_ANSWER + 30s)) << "the row did not end in the bare view\n"
                                                                   << view->output();
        bare = bare_prints(view->output());
        ASSERT_TRUE(env.site.wait_for("sentinel", 20s)) << view->output();
        ASSERT_TRUE(view->wait_output("prints " + std::to_string(bare + 1), 20s))
            << "the bare view did not count its sentinel\n" << view->output();
        ASSERT_GE(bare, caller.refused) << view->output();
    }
    auto app = caller.web_process_sandbox ? env.launch({}, {{"WEBKIT_FORCE_SANDBOX", "1"}}) : env.launch();
    // The row's own dialogs, each closed as it comes (a print() that opened one returns only then), until
    // it is done.
    int dialogs = 0;
    std::optional<nlohmann::json> done;
    x11::wait_until(
        [&] {
            if (print_dialog_shown(app->pid()) && close_print_dialog(app->pid())) ++dialogs;
            return (done = env.site.wait_for("done", 0ms)).has_value();
        },
        SLOW_ANSWER + 30s, 100ms);
    ASSERT_TRUE(done) << "the row did not end; dialogs: " << dialogs << "\n" << app->output();
    EXPECT_EQ(dialogs, bare - caller.refused) << "the bare view's requests: " << bare << "\n" << app->output();
    if (done->contains("ran")) {
        EXPECT_EQ((*done)["ran"], false) << "a due timer ran inside print()";
    }

    // The sentinel: exactly one dialog, for the site page's print(), and nothing borrowed after it.
    EXPECT_TRUE(close_print_dialog(app->pid())) << app->output();
    EXPECT_TRUE(env.site.wait_for("sentinel", 20s)) << app->output();
    EXPECT_FALSE(x11::wait_until([&] { return print_dialog_shown(app->pid()); }, 1500ms))
        << "a second dialog opened\n" << app->output();
    EXPECT_EQ(app->output().find("not allowed by ACL"), std::string::npos) << app->output();
}

INSTANTIATE_TEST_SUITE_P(Callers, PagePrint, testing::ValuesIn(CALLERS), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

// The start page cannot be made to call anything from outside the app: the shell runs in this process
// with the app's grants and shows it, and the test calls window.print() in it. The refusal leaves no line.
TEST(StartPagePrint, OpensNoDialogAndLeavesTheLogAsItWas) {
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
    EXPECT_EQ(log.count("not allowed by ACL"), 0u) << log.text();
}

}  // namespace
