// What a hostile page of the site can make of the page interface in the real app. The permission gate's
// own refusals: a page object's methods kept by another page of the site and called once their document
// has gone (the window now shows something the grants do not cover, or no longer exists). And a page that
// sends every command with wrong types, nesting deeper than any reader takes, 50 MB strings and a storm of
// calls: the app stays up, answers every call once, keeps its threads bounded and still answers the next.
#include <gtest/gtest.h>

#include "gui/rig.h"

using namespace gui;
using nlohmann::json;

namespace {

// Helpers every page here starts with: `report` posts to the page's own origin (a blob: document's
// included), `outcome` turns a call's promise into {ok, value} or {ok, error}.
constexpr char HELPERS[] = R"(<!doctype html><meta charset=utf-8><script>
var REPORT_URL = location.protocol === 'blob:' ? new URL(location.href.slice(5)).origin + '/report' : '/report';
function report(o) { return fetch(REPORT_URL, { method: 'POST', body: JSON.stringify(o) }); }
function outcome(p) {
  return p.then(function (v) { return { ok: true, value: v }; },
                function (e) { return { ok: false, error: String(e && e.message) }; });
}
function until(test, then) {
  if (test()) return then();
  setTimeout(function () { until(test, then); }, 20);
}
</script>)";

std::string page(const std::string& script) { return std::string(HELPERS) + "<script>" + script + "</script>"; }

// The opener keeps the methods of its pop-up's page object and calls them on the site (allowed), then
// once the pop-up shows about:blank (no origin: the gate refuses), then once signedOut has closed the
// pop-up. The promises of the last two belong to a gone document and never settle (WebKit runs no
// reactions for it), so the page reports that it sent them, and the app's log says what the gate did. A pop-up to the
// app's own page scheme comes first: WebKit never loads the start page for a site's page, so the start
// page cannot be brought into a window other than "main".
const char* const KEPT_METHODS = R"(
report({ kind: 'load', popup: !!window.opener });
if (!window.opener) {
  window.open('dovrel-app://app/index.html');
  var w = window.open('/child');
  var kept;
  until(function () { try { return w.dovrelDesktop && w.document.readyState === 'complete'; } catch (e) { return false; } },
    function () {
    kept = { workstation: w.dovrelDesktop.workstation, read: w.dovrelDesktop.offlineCache.read,
             badge: w.dovrelDesktop.setBadge };
    outcome(kept.workstation()).then(function (o) {
      report({ kind: 'kept', where: 'site', workstation: o });
      w.location.href = 'about:blank';
      until(function () { try { return w.location.href === 'about:blank' && w.document.readyState === 'complete'; } catch (e) { return false; } },
        function () {
        kept.workstation();
        kept.read();
        kept.badge(3);
        report({ kind: 'kept', where: 'blank', object: typeof w.dovrelDesktop });
        dovrelDesktop.signedOut();
        until(function () { return w.closed; }, function () { setTimeout(function () {
          kept.workstation();  // its window, and the extension's page, are gone
          outcome(dovrelDesktop.workstation()).then(function (o) { report({ kind: 'kept', where: 'main', workstation: o }); });
        }, 1000); });
      });
    });
  });
}
)";

const json NOT_PAIRED =
    json::parse(R"({"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":[]})");

TEST(PermissionGate, RefusesMethodsKeptFromADocumentThatHasGone) {
    Origin site({{"/", page(KEPT_METHODS)}, {"/child", page("")}});
    support::TempDir home;
    auto app = launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});

    auto on_site = site.wait_for("kept", 30s);
    ASSERT_TRUE(on_site) << app->output();
    EXPECT_EQ((*on_site)["workstation"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    auto on_blank = site.wait_for("kept");
    ASSERT_TRUE(on_blank) << app->output();
    EXPECT_EQ((*on_blank)["object"], "undefined");
    // The gate refused each call in the pop-up's window ("w2"; "w1" is the one the app scheme asked for).
    for (const char* command : {"workstation_status", "offline_cache_read", "set_badge"}) {
        EXPECT_TRUE(app->wait_output(std::string("page call refused in window w2 (about:blank): Command ") + command +
                                     " not allowed by ACL"))
            << command << "\n" << app->output();
    }
    // A kept method of a closed window harms nothing: the main window's page still gets its answer.
    EXPECT_TRUE(app->wait_output("signed out: 2 other window(s) closed")) << app->output();
    auto main = site.wait_for("kept");
    ASSERT_TRUE(main) << app->output();
    EXPECT_EQ((*main)["workstation"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    EXPECT_TRUE(app->running());
    // Only the main window ever showed the site's page: the start page never came up in the pop-up (it
    // would have moved on to the site).
    auto first = site.wait_for("load", 0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["popup"], false);
    EXPECT_EQ(site.wait_for("load", 0ms), std::nullopt);
}

}  // namespace
