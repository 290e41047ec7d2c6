// The page interface as the site's pages meet it in the real app: two loopback origins (the site, and
// another one), pages that report what they saw back to their own server, and the windows seen on the
// X server.
#include <gtest/gtest.h>

#include <set>

#include "gui/rig.h"
#include "support/x11_probe.h"

using namespace gui;
using nlohmann::json;

namespace {

// `settle` turns a refusal into an ordinary report with `ok` false, so a chain of calls goes on
// after one fails. It returns the promise of the report's own post, so a call chained after it
// starts only once the server has answered that post. The listener adds the query to the path
// because pop-ups of one path differ only there.
constexpr char REPORT[] = R"(<script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function settle(name, promise) {
  return promise.then(function (v) { return report({ kind: 'call', name: name, ok: true, value: v }); },
                      function (e) { return report({ kind: 'call', name: name, ok: false, error: e.message }); });
}
window.addEventListener('dovrel-desktop:social', function (e) {
  report({ kind: 'event', page: location.pathname + location.search, detail: e.detail });
});
</script>)";

// The helpers go ahead of `body`, so that its scripts can call them as soon as they run.
std::string page(const std::string& body) { return std::string("<!doctype html><meta charset=utf-8>") + REPORT + body; }

// The site's page: its page object, what a page can do to it, commands, a cross-origin frame, a link
// and a frame to the other origin, and last a data: document.
std::string site_page(const std::string& other) {
    // `other` has to end in a slash, since "frame" is appended directly. Each attempt on the
    // object has its own try: `push` and `defineProperty` throw when refused, and one throw would
    // end the script. The click comes after the five calls, and the timer dies with the page, so
    // "stayed" arrives only if the link was not followed. The data: document needs the absolute
    // report address, having no base to resolve a relative one, and "no-cors" because its origin
    // is not the site's. `<\/script>` keeps the HTML parser from closing the outer script early.
    return page(R"(
<a id="away" href=")" + other + R"(">away</a>
<iframe src=")" + other + R"(frame"></iframe>
<script>
var d = window.dovrelDesktop;
report({ kind: 'object', type: typeof d, version: d && d.version, platform: d && d.platform,
         features: d && d.features, start: typeof window.dovrelStart });
var before = d;
try { window.dovrelDesktop = 1; } catch (e) {}
try { delete window.dovrelDesktop; } catch (e) {}
try { d.version = 'x'; } catch (e) {}
try { d.features.push('x'); } catch (e) {}
try { d.workstation = function () { return 'mine'; }; } catch (e) {}
try { Object.defineProperty(window, 'dovrelDesktop', { value: 2 }); } catch (e) {}
report({ kind: 'frozen', same: window.dovrelDesktop === before, version: d.version, features: d.features.length,
         listed: Object.keys(window).indexOf('dovrelDesktop') >= 0, replaced: d.workstation.toString().indexOf('mine') >= 0 });

// A sandboxed frame has an origin of its own ("null"): no page object, and the site's is out of reach.
window.addEventListener('message', function (e) { report({ kind: 'frame', seen: e.data }); });
var f = document.createElement('iframe');
f.setAttribute('sandbox', 'allow-scripts');
f.srcdoc = "<script>var r = { desktop: typeof window.dovrelDesktop, start: typeof window.dovrelStart };" +
  "try { parent.dovrelDesktop.workstation(); r.call = 'made'; } catch (e) { r.call = e.name; }" +
  "parent.postMessage(r, '*');<\/script>";
document.body.appendChild(f);

settle('workstation', d.workstation())
  .then(function () { return settle('openExternal', d.openExternal('http://example.test/')); })
  .then(function () { return settle('read', d.offlineCache.read()); })
  .then(function () { return settle('setBadge', d.setBadge(-1)); })
  .then(function () { return settle('openWindow', d.openWindow('//evil.test/')); })
  .then(function () {
    document.getElementById('away').click();
    setTimeout(function () {
      report({ kind: 'stayed', href: location.href });
      // A page may not navigate itself to a data: document; a window of its own may show one.
      var back = JSON.stringify(location.origin + '/report');
      window.open('data:text/html,' + encodeURIComponent('<script>fetch(' + back +
        ', { method: "POST", mode: "no-cors", body: JSON.stringify({ kind: "data",' +
        ' desktop: typeof window.dovrelDesktop, start: typeof window.dovrelStart }) });<\/script>'));
    }, 1500);
  });
</script>)");
}

std::map<std::string, std::string> launch_env(const std::string& site) { return {{"DOVREL_SITE_URL", site}}; }

TEST(Bridge, SitePageGetsItsObjectOtherOriginsNothing) {
    // These pages would report to their own server, so a load of either shows up on `other` and
    // not among the site's reports.
    Origin other({{"/", page("<script>report({kind:'other'})</script>")},
                  {"/frame", page("<script>report({kind:'other'})</script>")}});
    // Built after `other`, whose address goes into the page. Both servers are declared before the
    // app, so they are destroyed after it.
    Origin site({{"/", site_page(other.url())}});
    support::TempDir home;
    auto app_process = launch_app(home.path(), {}, launch_env(site.url()));
    auto& app = *app_process;

    auto object = site.wait_for("object");
    ASSERT_TRUE(object) << app.output();
    EXPECT_EQ((*object)["type"], "object");
    EXPECT_EQ((*object)["version"], "0.1.0");
    EXPECT_EQ((*object)["platform"], "linux");
    EXPECT_EQ((*object)["features"].size(), 13u);
    EXPECT_EQ((*object)["start"], "undefined");

    auto frozen = site.wait_for("frozen");
    ASSERT_TRUE(frozen);
    // Still 13 features after the `push`, and the old version after the assignment. `listed` is
    // false because `Object.keys` gives enumerable properties only.
    EXPECT_EQ(*frozen, json({{"kind", "frozen"}, {"same", true}, {"version", "0.1.0"}, {"features", 13},
                             {"listed", false}, {"replaced", false}}));

    auto frame = site.wait_for("frame");
    ASSERT_TRUE(frame);
    // "SecurityError" is what the browser throws when a frame reads a property of a window of
    // another origin; "made" would mean that the call went through.
    EXPECT_EQ((*frame)["seen"], json({{"desktop", "undefined"}, {"start", "undefined"}, {"call", "SecurityError"}}));

    std::map<std::string, json> calls;
    // Five is the number of `settle` calls in the site's page: a call added there needs one more
    // turn here. Keying by name makes the checks below independent of arrival order.
    for (int i = 0; i < 5; ++i) {
        auto call = site.wait_for("call");
        ASSERT_TRUE(call) << app.output();
        calls[(*call)["name"]] = *call;
    }
    EXPECT_EQ(calls["workstation"]["value"],
              json::parse(R"({"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":[]})"));
    EXPECT_EQ(calls["openExternal"]["error"], "https only");
    // Needed beside the next check: `[]` on a missing key also gives null, so a failed read would
    // pass that one alone.
    EXPECT_EQ(calls["read"]["ok"], true);
    EXPECT_EQ(calls["read"]["value"], nullptr);
    EXPECT_EQ(calls["setBadge"]["ok"], false);
    // `rfind` at position 0 tests for a prefix, which leaves the rest of the message free to
    // change.
    EXPECT_EQ(calls["setBadge"]["error"].get<std::string>().rfind("invalid args `count` for command `set_badge`", 0), 0u)
        << calls["setBadge"];
    // "//evil.test/" starts with a slash like a path, but as a URL it names another host.
    EXPECT_EQ(calls["openWindow"]["error"], "a path on the site only");

    // The link to the other origin was not followed inside the app.
    auto stayed = site.wait_for("stayed");
    ASSERT_TRUE(stayed);
    EXPECT_EQ((*stayed)["href"], site.url());

    auto data = site.wait_for("data");
    ASSERT_TRUE(data) << app.output();
    EXPECT_EQ((*data)["desktop"], "undefined");
    EXPECT_EQ((*data)["start"], "undefined");

    // No page of the other origin ever ran in the app: neither the link nor the frame reached it.
    EXPECT_EQ(other.wait_for("other", 0ms), std::nullopt);
    EXPECT_TRUE(other.paths().empty());
}

// An answer crosses to the page inside the reply when small and in a memory file when large: either way
// the page reads back the very value it wrote, whatever its characters.
TEST(Bridge, AnswersSmallAndLargeReadBackAsTheValuesWritten) {
    Origin site({{"/", page(R"(<script>
var cache = window.dovrelDesktop.offlineCache;
var words = ['plain', 'D\u2019Hondt \u00e9\u00e8 \u2013 \u00ff\u0100', '\ud83d\ude00 beyond the first plane',
             'quote " and back \\ slash', 'line\nfeed\ttab\u0001\u0000nul', '\uffff\ufeff'];
function snapshot(n) {
  var s = { user: { id: 'm1' }, items: [] };
  for (var i = 0; i < n; i++) s.items.push({ i: i, w: words[i % words.length], f: i / 8, t: i % 2 === 0 });
  return s;
}
function same(a, b) {
  if (typeof a !== 'object' || a === null || b === null || typeof b !== 'object') return a === b;
  var ka = Object.keys(a).sort(), kb = Object.keys(b).sort();
  return ka.length === kb.length && ka.every(function (k, i) { return k === kb[i] && same(a[k], b[k]); });
}
function roundTrip(n) {
  var s = snapshot(n);
  return cache.write(s).then(function () { return cache.read(); }).then(function (v) { return same(v, s); });
}
cache.wipe('m1').then(function () { return roundTrip(6); }).then(function (small) {
  return roundTrip(20000).then(function (large) { report({ kind: 'same', small: small, large: large }); });
}).catch(function (e) { report({ kind: 'same', error: String(e && e.message || e) }); });
</script>)")}});
    support::TempDir home;
    auto app = launch_app(home.path(), {}, launch_env(site.url()));
    auto same = site.wait_for("same", 60s);
    ASSERT_TRUE(same) << app->output();
    EXPECT_EQ(*same, json({{"kind", "same"}, {"small", true}, {"large", true}})) << app->output();
}

TEST(Bridge, PopupsBecomeW1ThenW2AndNativeEventsReachEveryWindow) {
    // The timers are staggered so that the windows open in a known order. about:blank comes before
    // the `openWindow` call: had it taken w3, that call's window would be w4, which is checked
    // below to be absent.
    const char* opener = R"(<script>
report({ kind: 'load', page: location.pathname });
setTimeout(function () { window.open('/popup?n=1'); }, 500);
setTimeout(function () { window.open('/popup?n=2'); window.open('about:blank'); }, 1000);
setTimeout(function () { dovrelDesktop.openWindow('/popup?n=3'); }, 1500);
</script>)";
    const char* popup = "<script>report({ kind: 'load', page: location.pathname + location.search });</script>";
    Origin site({{"/", page(opener)}, {"/popup", page(popup)}});
    support::TempDir home;
    auto app_process = launch_app(home.path(), {}, launch_env(site.url()));
    auto& app = *app_process;

    std::set<std::string> loaded;
    const std::set<std::string> pages{"/", "/popup?n=1", "/popup?n=2", "/popup?n=3"};
    // Loads may come in any order. A page that loaded twice would use up a turn and leave the set
    // short of another.
    for (size_t i = 0; i < pages.size(); ++i) {
        auto load = site.wait_for("load");
        ASSERT_TRUE(load) << app.output();
        loaded.insert((*load)["page"]);
    }
    EXPECT_EQ(loaded, pages);
    // The two pop-ups, then the window of the openWindow command; about:blank opened nothing.
    ASSERT_TRUE(support::x11::wait_until([&] {
        return support::x11::find_window(app.pid(), "w1") && support::x11::find_window(app.pid(), "w2") &&
               support::x11::find_window(app.pid(), "w3");
    })) << app.output();
    EXPECT_EQ(support::x11::find_window(app.pid(), "w4"), 0u);

    // A sign-in return: the native side sends the event to every window.
    auto second_process =
        launch_app(home.path(), {"be.dovrel.desktop://auth/social?code=xyz"}, launch_env(site.url()));
    // The second launch shares the first one's home. It exits with 0 while its address reaches the
    // windows of the first as an event.
    auto& second = *second_process;
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    std::set<std::string> reached;
    // One turn per window: a window told twice would leave another missing from `reached`.
    for (size_t i = 0; i < pages.size(); ++i) {
        auto event = site.wait_for("event");
        ASSERT_TRUE(event) << app.output();
        EXPECT_EQ((*event)["detail"], json({{"code", "xyz"}}));
        reached.insert((*event)["page"]);
    }
    EXPECT_EQ(reached, pages);
}

}  // namespace
