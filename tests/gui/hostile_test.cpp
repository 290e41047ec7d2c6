// What a hostile page of the site can make of the page interface in the real app. The permission gate's
// own refusals: a page object's methods kept by another page of the site and called once their document
// has gone (the window now shows something the grants do not cover, or no longer exists). And a page that
// sends every command with wrong types, nesting deeper than any reader takes, 50 MB strings and a storm of
// calls: the app stays up, answers every call once, keeps its threads bounded and still answers the next.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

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
// reactions for it), so the page reports that it sent them; the launcher's badge shows what the gate did.
// A pop-up to the app's own page scheme comes first: WebKit never loads the start page for a site's
// page, so the start page cannot be brought into a window other than "main".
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
        // The page's own badge after it: the first the launcher hears of, unless the kept one passed.
        dovrelDesktop.setBadge(7);
        report({ kind: 'kept', where: 'blank', object: typeof w.dovrelDesktop });
        dovrelDesktop.signedOut();
        // A moment after the window is closed its page in the web process is gone too.
        until(function () { return w.closed; }, function () { setTimeout(function () {
          kept.workstation();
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
    support::desktop::Desktop desktop;
    Origin site({{"/", page(KEPT_METHODS)}, {"/child", page("")}});
    support::TempDir home;
    auto app = launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});

    auto on_site = site.wait_for("kept", 30s);
    ASSERT_TRUE(on_site) << app->output();
    EXPECT_EQ((*on_site)["workstation"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    auto on_blank = site.wait_for("kept");
    ASSERT_TRUE(on_blank) << app->output();
    EXPECT_EQ((*on_blank)["object"], "undefined");
    // The gate refused the kept badge, in silence: the launcher heard the page's own first.
    const auto badges = desktop.wait_badges(1);
    ASSERT_FALSE(badges.empty()) << app->output();
    EXPECT_EQ(badges.front(), 7) << app->output();
    // A kept method of a closed window harms nothing: the main window's page still gets its answer.
    EXPECT_TRUE(app->wait_output("signed out: 2 other window(s) closed")) << app->output();
    auto main = site.wait_for("kept");
    ASSERT_TRUE(main) << app->output();
    EXPECT_EQ((*main)["workstation"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    EXPECT_TRUE(app->running());
    EXPECT_EQ(app->output().find("not allowed by ACL"), std::string::npos) << app->output();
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
};

const Method KEYED[] = {
    {"openExternal", "open_external", "url", Kind::Text},
    {"openWindow", "open_window", "path", Kind::Text},
    {"showDownload", "show_download", "id", Kind::U32},
    {"pairWorkstation", "pair_workstation", "code", Kind::Text},
    {"workstationSignedIn", "workstation_signed_in", "accessToken", Kind::OptionalText},
    {"notificationsSignedIn", "notifications_signed_in", "registration", Kind::Registration},
    {"setNotificationNames", "set_notification_names", "show", Kind::Boolean},
    {"setBadge", "set_badge", "count", Kind::U32},
    {"offlineCache.write", "offline_cache_write", "cache", Kind::Any},
    {"offlineCache.wipe", "offline_cache_wipe", "member", Kind::OptionalText},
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
// Other callers: a sandboxed frame and a data: frame (origin "null": no page object, and the page's is
// out of reach), and a blob: document of the site's own origin in a pop-up (the site's page: answered).
var callers = {};
window.addEventListener('message', function (e) { if (e.data && e.data.caller) callers[e.data.caller] = e.data; });
var REACH = "var r = { caller: CALLER, desktop: typeof window.dovrelDesktop };" +
  "try { parent.dovrelDesktop.workstation(); r.parent = 'reached'; } catch (e) { r.parent = e.name; }" +
  "try { top.dovrelDesktop.workstation(); r.top = 'reached'; } catch (e) { r.top = e.name; }" +
  "parent.postMessage(r, '*');";
var sandboxed = document.createElement('iframe');
sandboxed.setAttribute('sandbox', 'allow-scripts');
sandboxed.srcdoc = "<script>var CALLER = 'sandboxed';" + REACH + "<\/script>";
document.documentElement.appendChild(sandboxed);
var data = document.createElement('iframe');
data.src = 'data:text/html,' + encodeURIComponent("<script>var CALLER = 'data';" + REACH + "<\/script>");
document.documentElement.appendChild(data);
window.open(URL.createObjectURL(new Blob(["<script>" +
  "function outcome(p) { return p.then(function (v) { return { ok: true, value: v }; }," +
  " function (e) { return { ok: false, error: String(e && e.message) }; }); }" +
  "Promise.all([outcome(dovrelDesktop.setBadge('7')), outcome(dovrelDesktop.workstation())]).then(function (o) {" +
  " opener.postMessage({ caller: 'blob', desktop: typeof window.dovrelDesktop, wrong: o[0], right: o[1] }, '*'); });" +
  "<\/script>"], { type: 'text/html' })));
function next(i) {
  if (i === probes.length) {
    return until(function () { return Object.keys(callers).length === 3; }, function () {
      outcome(d.workstation()).then(function (o) { report({ kind: 'probes', results: results, callers: callers, after: o }); });
    });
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
    }
    // A 50 MB text, refused by its size before it is read (on the main thread: the command is answered at
    // once).
    probes["openExternal(50 MB)"] = {"d.openExternal(BIG)",
                                     "invalid args for command `open_external`: larger than 65536 bytes"};
    // 100,000 levels, and a BigInt: the page's own JSON.stringify gives up, so nothing is sent.
    probes["offlineCache.write(deep 100000)"] = {"d.offlineCache.write(deep(100000))",
                                                 "Maximum call stack size exceeded."};
    probes["setBadge(BigInt)"] = {"d.setBadge(10n)", "JSON.stringify cannot serialize BigInt."};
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
    const json& callers = (*done)["callers"];
    for (const char* opaque : {"sandboxed", "data"}) {
        EXPECT_EQ(callers[opaque], json({{"caller", opaque}, {"desktop", "undefined"}, {"parent", "SecurityError"},
                                         {"top", "SecurityError"}}));
    }
    EXPECT_EQ(callers["blob"],
              json({{"caller", "blob"}, {"desktop", "object"},
                    {"wrong", {{"ok", false}, {"error", "invalid args `count` for command `set_badge`: expected an "
                                                         "integer from 0 to 4294967295"}}},
                    {"right", {{"ok", true}, {"value", NOT_PAIRED}}}}));
    EXPECT_EQ((*done)["after"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    EXPECT_TRUE(app->running());
}

// Every thread of process `pid` by name (/proc/<pid>/task/*/comm), for the message when there are too many.
std::string thread_names(int pid) {
    std::map<std::string, int> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            ++names[name];
        }
        closedir(d);
    }
    std::string out;
    for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + ", ";
    return out;
}

// The calls of the storm, one kind after the other, and the one answer each kind must get.
struct StormCall {
    const char* kind;
    const char* js;  // `i` is the call's number
    std::vector<json> answers;  // each {ok, value} or {ok, error}; none listed: one success, the same for all
};

const StormCall STORM[] = {
    {"read", "d.offlineCache.read()", {{{"ok", true}, {"value", nullptr}}}},
    {"wipe", "d.offlineCache.wipe(null)", {{{"ok", true}, {"value", nullptr}}}},
    {"write", "d.offlineCache.write({ a: i })", {{{"ok", false}, {"error", "no member signed in"}}}},
    // Pairing runs one at a time: a pairing that meets another one running is "already_paired".
    {"pair", "d.pairWorkstation('x')",
     {{{"ok", false}, {"error", "invalid_code"}}, {{"ok", false}, {"error", "already_paired"}}}},
    {"signedIn", "d.workstationSignedIn(null)", {{{"ok", true}, {"value", nullptr}}}},
    {"signedOut", "d.notificationsSignedOut()", {{{"ok", true}, {"value", nullptr}}}},
    {"workstation", "d.workstation()", {{{"ok", true}, {"value", NOT_PAIRED}}}},
    {"notifications", "d.notifications()", {}},
    {"update", "d.update()", {}},
    {"badge", "d.setBadge(i % 5)", {{{"ok", true}, {"value", nullptr}}}},
    {"showDownload", "d.showDownload(4242)", {{{"ok", false}, {"error", "unknown download"}}}},
};
constexpr int STORM_CALLS = 10000;

// The margin over the blocking pools' ceilings: the app's other threads (main, task pool, timers, card
// watcher, pairing check, print worker, push poll, and those of GLib, GTK and WebKit in the UI process:
// 35 at rest here, a few of them the pool's own), short-lived ones (a GIO task, a card read's post), and
// room for another machine's libraries. A pool without a ceiling starts thousands.
constexpr long OTHER_THREADS = 64;

TEST(HostilePage, AStormOfCallsIsAnsweredOnceWithinTheThreadCeiling) {
    std::string calls = "var KINDS = [\n";
    for (const auto& c : STORM)
        calls += std::string("  [") + json(c.kind).dump() + ", function (i) { return " + c.js + "; }],\n";
    calls += "];\nvar N = " + std::to_string(STORM_CALLS) + ";\n";
    const char* const script = R"(
var d = window.dovrelDesktop;
var tally = {}, settled = 0;
function storm() {
  var t0 = performance.now();
  for (var i = 0; i < N; i++) {
    (function (kind, i) {
      var p;
      try { p = kind[1](i); } catch (e) { p = Promise.reject(e); }
      outcome(p).then(function (o) {
        var t = tally[kind[0]] || (tally[kind[0]] = {});
        var key = JSON.stringify(o);
        t[key] = (t[key] || 0) + 1;
        if (++settled === N) after(performance.now() - t0);
      });
    })(KINDS[i % KINDS.length], i);
  }
  report({ kind: 'sent', ms: Math.round(performance.now() - t0) });
}
function after(stormMs) {
  var t1 = performance.now();
  outcome(d.workstation()).then(function (o) {
    report({ kind: 'storm', tally: tally, settled: settled, stormMs: Math.round(stormMs), next: o,
             nextMs: Math.round(performance.now() - t1) });
  });
}
var progress = setInterval(function () {
  report({ kind: 'progress', settled: settled });
  if (settled === N) clearInterval(progress);
}, 2000);
report({ kind: 'ready' }).then(storm);
)";
    Origin site({{"/", page(calls + script)}});
    support::TempDir home;
    auto app = launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});

    ASSERT_TRUE(site.wait_for("ready", 30s)) << app->output();
    const long at_rest = app->threads().value_or(-1);
    // The thread count, watched from the storm's start to the next call's answer.
    std::atomic<bool> watching{true};
    long peak = 0;
    std::string peak_names;
    std::thread watcher([&] {
        while (watching) {
            const long n = app->threads().value_or(0);
            if (n > peak) {
                peak = n;
                peak_names = thread_names(app->pid());
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    auto storm = site.wait_for("storm", 120s);
    watching = false;
    watcher.join();
    if (!storm) {
        std::optional<json> last, p;
        while ((p = site.wait_for("progress", 0ms))) last = p;
        FAIL() << "the storm was not answered whole; last progress: " << (last ? last->dump() : "none") << "\n"
               << app->output().substr(0, 20000);
    }

    // The threads stayed bounded: the blocking pools' ceilings plus the app's other threads.
    const long bound = long(shell::Executor::BLOCKING_THREADS * shell::Executor::BLOCKING_POOLS) + OTHER_THREADS;
    std::cout << "figure: threads at rest " << at_rest << ", at most " << peak << " during the storm (bound "
              << bound << ")\n";
    EXPECT_LE(peak, bound) << peak_names;

    // Every call answered once, each kind of call with its answer.
    EXPECT_EQ((*storm)["settled"], STORM_CALLS);
    const json& tally = (*storm)["tally"];
    for (std::size_t k = 0; k < std::size(STORM); ++k) {
        const StormCall& c = STORM[k];
        const int n = int(std::size(STORM));
        const int expected = STORM_CALLS / n + (int(k) < STORM_CALLS % n ? 1 : 0);
        ASSERT_TRUE(tally.contains(c.kind)) << c.kind;
        int answered = 0;
        for (const auto& [text, count] : tally[c.kind].items()) {
            const json answer = json::parse(text);
            answered += count.get<int>();
            if (c.answers.empty()) {
                EXPECT_EQ(answer["ok"], true) << c.kind << ": " << answer;
            } else {
                EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), answer), c.answers.end())
                    << c.kind << ": " << answer;
            }
        }
        if (c.answers.empty()) {
            EXPECT_EQ(tally[c.kind].size(), 1u) << c.kind << ": " << tally[c.kind];
        }
        EXPECT_EQ(answered, expected) << c.kind;
    }

    // The main window still answers: the next call's answer, with how long it took (a figure, not a target).
    EXPECT_EQ((*storm)["next"], json({{"ok", true}, {"value", NOT_PAIRED}}));
    auto sent = site.wait_for("sent", 0ms);
    std::cout << "figure: " << STORM_CALLS << " calls sent in " << (sent ? (*sent)["ms"].dump() : "?")
              << " ms, all answered after " << (*storm)["stormMs"] << " ms; the next call answered in "
              << (*storm)["nextMs"] << " ms\n";
    EXPECT_TRUE(app->running());
}

// A page's storm of calls beyond what the web process lets through at once (32 a page): none is refused,
// each is answered once, and they go in the order sent: when call k is answered, at least k - 31 calls sent
// before it have been answered already, even where the later calls are answered at once on the main thread
// (badges) and the earlier ones on a pool (reads); and the badges, all answered on the main thread, come
// back in their own order.
TEST(HostilePage, AStormOfCallsGoesThroughInTurnsAndEachIsAnsweredOnce) {
    const char* const script = R"(
var d = window.dovrelDesktop, N = 2000, AT_ONCE = 32;
var settled = 0, answers = new Array(N).fill(0), failed = [], minSlack = N, lastBadge = -1, badgesOutOfOrder = 0;
report({ kind: 'ready' }).then(function () {
  for (var i = 0; i < N; i++) (function (i) {
    var badge = i % 2 === 1;
    outcome(badge ? d.setBadge(i % 5) : d.offlineCache.read()).then(function (o) {
      answers[i]++;
      if (!o.ok || o.value !== null) failed.push([i, o]);
      minSlack = Math.min(minSlack, settled - (i - AT_ONCE + 1));
      if (badge) { if (i < lastBadge) badgesOutOfOrder++; lastBadge = i; }
      if (++settled === N)
        report({ kind: 'storm', answeredOnce: answers.every(function (n) { return n === 1; }),
                 failed: failed.slice(0, 5), minSlack: minSlack, badgesOutOfOrder: badgesOutOfOrder });
    });
  })(i);
});
)";
    Origin site({{"/", page(script)}});
    support::TempDir home;
    auto app = launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});
    ASSERT_TRUE(site.wait_for("ready", 30s)) << app->output();
    auto storm = site.wait_for("storm", 120s);
    ASSERT_TRUE(storm) << app->output().substr(0, 20000);
    EXPECT_EQ((*storm)["answeredOnce"], true);
    EXPECT_EQ((*storm)["failed"], json::array()) << (*storm)["failed"];
    EXPECT_GE((*storm)["minSlack"].get<int>(), 0) << *storm;
    EXPECT_EQ((*storm)["badgesOutOfOrder"], 0) << *storm;
}

}  // namespace

namespace {

// The soft and hard limit of open files of a process, as /proc shows them ("1024 4096").
std::string open_files_limit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

}  // namespace

// A page that sends 3,000 files at once, in a process started with a low soft limit of open files: the app
// raises its limit to the hard one, the calls beyond the page's cap of files on their way are refused at
// once with a clear error, every call is answered once, the web process lives on and the next save works.
TEST(HostilePage, AStormOfFilesIsCappedAndTheWebProcessLivesOn) {
    const char* const script = R"(
var d = window.dovrelDesktop, N = 3000, settled = 0, tally = {};
report({ kind: 'ready' }).then(function () {
  var bytes = new Uint8Array(16);
  for (var i = 0; i < N; i++) {
    outcome(d.saveDownload('storm.txt', bytes)).then(function (o) {
      var key = o.ok ? 'ok' : o.error;
      tally[key] = (tally[key] || 0) + 1;
      if (++settled === N) outcome(d.saveDownload('after.txt', bytes)).then(function (next) {
        report({ kind: 'storm', tally: tally, next: next });
      });
    });
  }
});
)";
    Origin site({{"/", page(script)}});
    support::TempDir home;
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "Downloads");
    ASSERT_TRUE(support::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
    auto app = launch_command(home.path(),
                              {"/usr/bin/prlimit", "--nofile=256:1024", "--", std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop"},
                              {{"DOVREL_SITE_URL", site.url()}});
    ASSERT_TRUE(site.wait_for("ready", 30s)) << app->output();
    EXPECT_EQ(open_files_limit(app->pid()), "1024 1024");

    auto storm = site.wait_for("storm", 120s);
    ASSERT_TRUE(storm) << app->output().substr(0, 20000);
    const json& tally = (*storm)["tally"];
    const std::string refused = "too many files on their way at once (at most 64): send again once some are answered";
    EXPECT_EQ(tally.value("ok", 0) + tally.value(refused, 0), 3000) << tally;
    EXPECT_GE(tally.value("ok", 0), 1) << tally;
    EXPECT_GE(tally.value(refused, 0), 1) << tally;
    EXPECT_EQ((*storm)["next"]["ok"], true) << (*storm)["next"];
    EXPECT_EQ(app->output().find("web process of window"), std::string::npos) << app->output();
    const auto saved = std::distance(std::filesystem::directory_iterator(home / "Downloads"), std::filesystem::directory_iterator());
    EXPECT_EQ(saved, tally.value("ok", 0) + 1);
}
