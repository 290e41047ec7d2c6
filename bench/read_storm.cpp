// A page's storm of offline cache reads: a site page writes a 2 MB snapshot, then fires 2,000
// offlineCache.read calls at once and waits for every answer, checking that each call was answered once
// with the snapshot. Beside it the floor: 2,000 x (one AES-256-GCM open of the sealed file + one
// validating JSON pass of its text) spread over this machine's cores, plus the page's own JSON.parse of the
// same text 2,000 times (the page has to parse what it gets). Target: the storm within 1.5 x the floor.
// Run under an X server and a session bus with a Secret Service: bench/read_storm.sh.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_env.h"

namespace {

using namespace std::chrono;
using nlohmann::json;

// One count drives both sides: it is pasted into the page as N and bounds the floor's work
// counter, so the storm and the floor do the same number of opens and parses.
constexpr int CALLS = 2000;
// A stopping mark for the growing loop rather than an exact length: the last pair of entries may
// run past it.
constexpr std::size_t SNAPSHOT_BYTES = 2'000'000;
// This id ties three places together: the snapshot's user, the page's wipe before its write, and
// the test on each answer. They must stay equal or good answers would count as wrong.
const std::string MEMBER = "member-storm";

// A member's snapshot of appointments and contacts, grown to about SNAPSHOT_BYTES of compact JSON.
std::string snapshot_text() {
    json s = {{"user", {{"id", MEMBER}, {"name", "Dr. An Peeters"}}},
              {"appointments", json::array()}, {"blocks", json::array()}, {"contacts", json::array()}};
    // Summing the size of each new entry avoids dumping the whole growing document on every turn.
    std::size_t size = 0;
    for (int i = 0; size < SNAPSHOT_BYTES; ++i) {
        // The title mixes multi-byte letters with quotes and a newline that JSON must escape, so
        // the parsers meet more than plain ASCII runs.
        json a = {{"id", i}, {"start", "2026-12-16T09:30:00+01:00"}, {"minutes", 20}, {"patient", i % 997},
                  {"title", "Consultatie \u00e9\u00e8 \u2013 \"controle\"\n"}, {"confirmed", i % 3 == 0}, {"fee", 31.5}};
        json c = {{"id", i}, {"name", "Marieke Vandenbroucke"}, {"phone", "+32 470 12 34 56"},
                  {"email", "patient@example.be"}, {"tags", {"diabetes", "ouder"}}, {"note", nullptr}};
        // Must run before the moves below empty a and c. The 2 stands for the comma after each
        // entry; the user header and the array names are not counted.
        size += a.dump().size() + c.dump().size() + 2;
        s["appointments"].push_back(std::move(a));
        s["contacts"].push_back(std::move(c));
    }
    return s.dump();
}

// The floor's own part: CALLS x (AES-256-GCM open of the sealed text + a validating JSON pass over the
// plaintext) on as many threads as the machine has cores. Milliseconds of wall time.
double open_and_check_ms(const std::string& text) {
    unsigned char key[32], nonce[12], tag[16];
    RAND_bytes(key, sizeof key);
    RAND_bytes(nonce, sizeof nonce);
    std::string sealed(text.size(), '\0');
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // GCM output is as long as its input and the final step writes no bytes, hence the null
    // buffer; the step is still needed to produce the tag fetched next.
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    EVP_CIPHER_CTX_free(ctx);

    // hardware_concurrency may return 0 when the count is unknown; without the lower bound no
    // thread would start and no work would be timed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Threads draw turns from next until it is used up, so a slow core simply takes fewer. With 8
    // threads it ends at 2008, yet exactly 2000 turns (0 to 1999) have run.
    std::atomic<int> next{0}, failed{0};
    auto t0 = steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < cores; ++t) {
        threads.emplace_back([&] {
            // One parser and one buffer per thread: a simdjson parser reuses its memory between
            // documents and cannot be shared. The padded string has the spare bytes simdjson needs
            // past the end, so decrypting straight into it saves a copy.
            simdjson::dom::parser parser;
            simdjson::padded_string plain(sealed.size());
            unsigned char tag_copy[16];
            while (next.fetch_add(1) < CALLS) {
                std::copy(std::begin(tag), std::end(tag), tag_copy);
                EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
                int n = 0;
                // The tag has to be set before the final step, which returns 1 only if it matches
                // the data. A failed step skips the rest, and a failed open skips the parse.
                bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
                          EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n,
                                            reinterpret_cast<const unsigned char*>(sealed.data()),
                                            static_cast<int>(sealed.size())) == 1 &&
                          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag_copy) == 1 &&
                          EVP_DecryptFinal_ex(c, nullptr, &n) == 1;
                EVP_CIPHER_CTX_free(c);
                if (!ok || parser.parse(plain).error()) ++failed;
            }
        });
    }
    // The clock is read only after the last thread has ended, so thread start-up and the slowest
    // thread are part of the time.
    for (auto& t : threads) t.join();
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (failed) std::fprintf(stderr, "the floor's open or check failed %d times\n", failed.load());
    return ms;
}

// The peak resident size in MiB (VmHWM) of `pid` and of its children named `comm` (WebKit's web process).
std::pair<double, double> peak_mib(int pid, const std::string& comm) {
    // Takes the number after the label, which the kernel gives in kB: "VmHWM: 204800 kB" becomes
    // 200.0 MiB. A process that has gone, or has no such line, counts as 0.
    auto hwm = [](const std::string& dir) {
        std::ifstream in(dir + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024.0;
        return 0.0;
    };
    double children = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Skips entries of /proc that are not processes, and processes that ended during the walk.
        if (!std::getline(stat, line)) continue;
        // The name may itself hold spaces or brackets, so it runs from the first "(" to the last
        // ")". In "1234 (name) S 1200 ...", skipping two characters past the ")" leaves "S 1200",
        // the state and the parent.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        // Only direct children count, and several with the same name are added up.
        if (ppid == pid && line.substr(open + 1, close - open - 1) == comm) children += hwm(entry.path());
    }
    return {hwm("/proc/" + std::to_string(pid)), children};
}

}  // namespace

int main() {
    support::TempDir home;
    const std::string snapshot = snapshot_text();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> reports;
    httplib::Server server;
    // The page wipes, writes, times its own parsing, then fires the reads. The clock stops at the
    // Nth first answer, so the 500 ms wait is not in ms. A repeated answer raises its count to 2
    // and makes once false; a call that never settles means no report at all, which the wait in
    // main ends by timeout.
    const std::string page = R"(<!doctype html><meta charset=utf-8><script>
var N = )" + std::to_string(CALLS) + R"(, MEMBER = )" + json(MEMBER).dump() + R"(;
var cache = window.dovrelDesktop.offlineCache;
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function fail(e) { report({ kind: 'storm', error: String(e && e.message || e) }); }
fetch('/snapshot').then(function (r) { return r.text(); }).then(function (text) {
  return cache.wipe(MEMBER).then(function () { return cache.write(JSON.parse(text)); }).then(function () {
    // In a task of its own, as the page's own work would be.
    return new Promise(function (resolve) { setTimeout(function () { resolve(text); }, 0); });
  });
}).then(function (text) {
  // The page's own part of the floor: parsing the text it is handed, once per call.
  var t0 = performance.now();
  for (var i = 0; i < N; i++) if (JSON.parse(text).user.id !== MEMBER) throw new Error('parse');
  var parseMs = performance.now() - t0;
  var answers = new Array(N).fill(0), settled = 0, failed = 0, wrong = 0, lastError = null;
  var t1 = performance.now();
  function settle(i) {
    if (++answers[i] !== 1) return;
    if (++settled === N) {
      var ms = performance.now() - t1;
      // A late second answer would show here.
      setTimeout(function () {
        report({ kind: 'storm', ms: ms, parseMs: parseMs, bytes: text.length, settled: settled,
                 once: answers.every(function (n) { return n === 1; }), failed: failed, wrong: wrong,
                 lastError: lastError });
      }, 500);
    }
  }
  for (var k = 0; k < N; k++) (function (i) {
    cache.read().then(function (v) {
      if (!v || !v.user || v.user.id !== MEMBER || v.appointments.length < 1) wrong++;
      settle(i);
    }, function (e) { failed++; lastError = String(e.message); settle(i); });
  })(k);
}).catch(fail);
</script>)";
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server.Get("/snapshot", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(snapshot, "application/json");
    });
    server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
        {
            // Handlers run on the server's threads, so the list is guarded. The lock ends before
            // the notify, so the woken main thread need not wait for it.
            std::lock_guard lock(mutex);
            reports.push_back(json::parse(req.body, nullptr, false));
        }
        changed.notify_all();
        res.set_content("ok", "text/plain");
    });
    // Binding comes before the thread and the app because the app's environment needs the chosen
    // port.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    auto env = support::with_home(support::Process::current_environment(), home.path());
    env["DOVREL_SITE_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
    env["DOVREL_API_URL"] = "http://127.0.0.1:9/";  // nothing answers there: the services stay quiet
    support::Process app({std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop"}, env, home.path());

    std::optional<json> storm;
    {
        std::unique_lock lock(mutex);
        // The condition also covers a report that came before the wait began, and false wake-ups.
        // After 15 minutes the list is still empty and storm stays unset.
        changed.wait_for(lock, 900s, [&] { return !reports.empty(); });
        if (!reports.empty()) storm = reports.front();
    }
    // Becomes 1 for a missing report, a page error or a badly answered call. A missed time target
    // is only printed.
    int status = 0;
    if (!storm || storm->contains("error")) {
        std::fprintf(stderr, "the storm did not end: %s\n%s\n", storm ? storm->dump().c_str() : "no report",
                     app.output().substr(0, 20000).c_str());
        status = 1;
    } else {
        const double ms = (*storm)["ms"].get<double>();
        const double parse_ms = (*storm)["parseMs"].get<double>();
        // Measured after the storm, so the two do not compete for the cores.
        const double open_ms = open_and_check_ms(snapshot);
        // The page parses on one thread, so its time is added whole, not divided over the cores.
        // With 3000 ms of opens and 5000 ms of parsing the floor is 8000 ms, and a storm of up to
        // 12000 ms meets the target.
        const double floor_ms = open_ms + parse_ms;
        // A rejected read still counts as settled, so failed and wrong need their own tests.
        const bool once = (*storm)["once"].get<bool>() && (*storm)["settled"] == CALLS &&
                          (*storm)["failed"] == 0 && (*storm)["wrong"] == 0;
        std::printf("%d concurrent offlineCache.read of a %zu-byte snapshot from one page\n", CALLS,
                    snapshot.size());
        std::printf("  storm: %9.1f ms   floor %9.1f ms (open + check on %u cores %.1f ms, page JSON.parse %.1f ms)\n",
                    ms, floor_ms, std::max(1u, std::thread::hardware_concurrency()), open_ms, parse_ms);
        // The kernel cuts process names to 15 characters, hence the missing last letter. The peaks
        // are high-water marks, so reading them after the storm still works, as long as the app is
        // running.
        const auto [app_mib, web_mib] = peak_mib(app.pid(), "WebKitWebProces");
        std::printf("  peak resident: app %.0f MiB, its web process %.0f MiB\n", app_mib, web_mib);
        std::printf("  ratio %.2f x floor, target <= 1.50: %s; every call answered once: %s\n", ms / floor_ms,
                    ms <= 1.5 * floor_ms ? "met" : "MISSED", once ? "yes" : "NO");
        if (!once) {
            std::printf("  %s\n", storm->dump().c_str());
            status = 1;
        }
    }
    // Stopping the server makes listen_after_bind return; joining first would wait forever.
    server.stop();
    serving.join();
    return status;
}
