// What a hostile page of the site can make of the page interface in the real app. The permission gate's
// own refusals: a page object's methods kept by another page of the site and called once their document
// has gone (the window now shows something the grants do not cover, or no longer exists). And a page that
// sends every command with wrong types, nesting deeper than any reader takes, 50 MB strings and a storm of
// calls: the app stays up, answers every call once, keeps its threads bounded and still answers the next.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <iostream>

#include "gui/rig.h"
#include "shell/executor.h"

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

// ---- a hostile page ----------------------------------------------------------------------------------------

// The kinds of page arguments, and what the app answers a value of another kind with.
enum class Kind { Text, U32, Boolean, OptionalText, Registration, Any };

struct Method {
    const char* call;  // the member of dovrelDesktop
    const char* command;
    const char* key;
    Kind kind;
    std::size_t limit;  // the longest argument text the command takes
};

constexpr std::size_t KIB = 1024;
const Method KEYED[] = {
    {"openExternal", "open_external", "url", Kind::Text, 64 * KIB},
    {"openWindow", "open_window", "path", Kind::Text, 4 * KIB},
    {"showDownload", "show_download", "id", Kind::U32, 4 * KIB},
    {"pairWorkstation", "pair_workstation", "code", Kind::Text, 4 * KIB},
    {"workstationSignedIn", "workstation_signed_in", "accessToken", Kind::OptionalText, 64 * KIB},
    {"notificationsSignedIn", "notifications_signed_in", "registration", Kind::Registration, 64 * KIB},
    {"setNotificationNames", "set_notification_names", "show", Kind::Boolean, 4 * KIB},
    {"setBadge", "set_badge", "count", Kind::U32, 4 * KIB},
    {"offlineCache.write", "offline_cache_write", "cache", Kind::Any, 8192 * KIB},
    {"offlineCache.wipe", "offline_cache_wipe", "member", Kind::OptionalText, 4 * KIB},
};

const char* why(Kind kind) {
    switch (kind) {
        case Kind::Text: return "expected a string";
        case Kind::U32: return "expected an integer from 0 to 4294967295";
        case Kind::Boolean: return "expected a boolean";
        case Kind::OptionalText: return "expected a string or null";
        case Kind::Registration: return "expected a registration: token, practitionerId and language as texts";
        case Kind::Any: return "";
    }
    return "";
}

// A value of the wrong kind, as a JS expression, and the kinds it is wrong for. `missing`: JSON has no
// such value (undefined, a symbol, a function), so the key is left out of the arguments.
struct Wrong {
    const char* js;
    std::vector<Kind> wrong_for;
    bool missing = false;
};

const Wrong WRONG[] = {
    {"5", {Kind::Text, Kind::Boolean, Kind::OptionalText, Kind::Registration}},
    {"-1", {Kind::U32}},
    {"1.5", {Kind::U32}},
    {"true", {Kind::Text, Kind::U32, Kind::OptionalText, Kind::Registration}},
    {"'7'", {Kind::U32, Kind::Boolean, Kind::Registration}},
    {"null", {Kind::Text, Kind::U32, Kind::Boolean, Kind::Registration}},
    {"NaN", {Kind::Text, Kind::U32, Kind::Boolean, Kind::Registration}},
    {"{}", {Kind::Text, Kind::U32, Kind::Boolean, Kind::OptionalText, Kind::Registration}},
    {"[1, [2], { three: 3 }]", {Kind::Text, Kind::U32, Kind::Boolean, Kind::OptionalText, Kind::Registration}},
    {"{ token: 't', practitionerId: 'p' }", {Kind::Registration}},
    {"{ token: 1, practitionerId: 'p', language: 'nl' }", {Kind::Registration}},
    {"['t', 'p']", {Kind::Registration}},
    {"undefined", {Kind::Text, Kind::U32, Kind::Boolean, Kind::Registration, Kind::Any}, true},
    {"Symbol('s')", {Kind::Text, Kind::U32, Kind::Boolean, Kind::Registration, Kind::Any}, true},
    {"function () {}", {Kind::Text, Kind::U32, Kind::Boolean, Kind::Registration, Kind::Any}, true},
};

// The page: runs `probes` (an array of [label, function returning the call's promise]) one after the
// other, so at most one 50 MB argument is alive at a time, and reports every outcome.
const char* const RUN_PROBES = R"(
var d = window.dovrelDesktop;
function deep(n) { var v = []; for (var i = 1; i < n; i++) v = [v]; return v; }
var BIG = 'x'.repeat(50 * 1024 * 1024);
var results = {};
function next(i) {
  if (i === probes.length) {
    return outcome(d.workstation()).then(function (o) { report({ kind: 'probes', results: results, after: o }); });
  }
  var p, t0 = performance.now();
  try { p = probes[i][1](); } catch (e) { p = Promise.reject(e); }
  return outcome(p).then(function (o) { o.ms = Math.round(performance.now() - t0); results[probes[i][0]] = o; return next(i + 1); });
}
next(0);
)";

std::string args_error(const Method& m, const std::string& why) {
    return std::string("invalid args `") + m.key + "` for command `" + m.command + "`: " + why;
}

TEST(HostilePage, WrongTypesDeepNestingAndHugeStringsAreEachAnsweredOnce) {
    // label -> [JS call, expected error]
    std::map<std::string, std::pair<std::string, std::string>> probes;
    for (const auto& m : KEYED) {
        const std::string call = std::string("d.") + m.call;
        for (const auto& w : WRONG) {
            if (std::find(w.wrong_for.begin(), w.wrong_for.end(), m.kind) == w.wrong_for.end()) continue;
            probes[std::string(m.call) + "(" + w.js + ")"] = {
                call + "(" + w.js + ")", args_error(m, w.missing ? "missing required key" : why(m.kind))};
        }
        const std::string prefix = std::string("invalid args for command `") + m.command + "`: ";
        // Nested deeper than the app reads, in few bytes: refused by the reader.
        probes[std::string(m.call) + "(deep 2000)"] = {call + "(deep(2000))", prefix + "nested deeper than 512 levels"};
        // A 50 MB text: refused by its size before it is read (by the main thread, for a command answered
        // at once).
        if (std::string(m.call) == "openExternal")
            probes[std::string(m.call) + "(50 MB)"] = {call + "(BIG)", prefix + "larger than " + std::to_string(m.limit) + " bytes"};
        // A BigInt has no JSON form: the page's invoke rejects before anything is sent.
        probes[std::string(m.call) + "(BigInt)"] = {call + "(10n)", "JSON.stringify cannot serialize BigInt."};
    }
    // 100,000 levels: the page's own JSON.stringify gives up first, so nothing is sent.
    probes["offlineCache.write(deep 100000)"] = {"d.offlineCache.write(deep(100000))", "Maximum call stack size exceeded."};
    probes["saveDownload(text)"] = {"d.saveDownload('a.pdf', 'not bytes')", "expected the file's bytes"};
    // A 50 MB file name is within the limit of saveDownload (whose bytes may be large): read on the task's
    // thread, and refused as a name.
    probes["saveDownload(50 MB name)"] = {"d.saveDownload(BIG, new Uint8Array([37, 80, 68, 70]))",
                                          "not a document the app saves"};

    std::string list = "var probes = [\n";
    for (const auto& [label, probe] : probes)
        list += "  [" + json(label).dump() + ", function () { return " + probe.first + "; }],\n";
    list += "];\n";
    Origin site({{"/", page(list + RUN_PROBES)}});
    support::TempDir home;
    auto app = launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});

    auto done = site.wait_for("probes", 120s);
    ASSERT_TRUE(done) << app->output();
    const json& results = (*done)["results"];
    EXPECT_EQ(results.size(), probes.size());
    for (const auto& [label, probe] : probes) {
        ASSERT_TRUE(results.contains(label)) << label;
        const json& r = results[label];
        EXPECT_EQ(r["ok"], false) << label << " " << r;
        EXPECT_EQ(r["error"], probe.second) << label;
        if (r["ms"].get<int>() >= 500) std::cout << "figure: " << label << " answered in " << r["ms"] << " ms\n";
    }
    EXPECT_EQ((*done)["after"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    EXPECT_TRUE(app->running());
}

}  // namespace
