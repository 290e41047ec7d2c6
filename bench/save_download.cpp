// saveDownload of 1 MiB and 50 MiB from a site page, beside the floor: dd writing the same bytes to the
// same Downloads folder (bs=1M, conv=fsync). Time: the page's own measure from the call to its answer.
// Memory: the app process's peak resident size (VmHWM) after the saves, less its resident size once the
// page had loaded. Target: 50 MiB within 3 x floor + 1 s; memory growth under 4 x the payload.
// Run under an X server and a session bus: xvfb-run -a dbus-run-session build/bench/bench_save_download
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/spawn.h"
#include "support/temp_env.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Must list the same sizes in the same order as `sizes` in the page's script: the loop in main
// takes the next "saved" report for each entry and does not compare its `mib`.
constexpr int SIZES_MIB[] = {1, 50};

// The kilobytes of a line "<key>: N kB" of /proc/<pid>/status.
long status_kib(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matching from position 0 with the colon keeps a longer key from passing for a shorter
        // one. stol skips the padding and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    // A process that has gone and a key that is absent both end here as 0.
    return 0;
}

std::string payload(int mib) {
    std::string bytes(static_cast<size_t>(mib) << 20, '\0');
    // The cast keeps bits 13 to 20 of the product, which the page's 32-bit Math.imul yields too,
    // so both sides make the same bytes: for i = 1, 2654435761 >> 13 is 324027, whose low byte is
    // 187.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

}  // namespace

int main() {
    support::TempDir home;
    const std::string downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / ".config");
    // Has to exist before the app starts, so that a lookup of the download folder in this home
    // leads to the directory dd writes to.
    support::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

    // Guards `reports`, which the server's handlers append to and the main thread takes from.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> reports;
    httplib::Server server;
    // The saves run one after another, since `next` is chained to each answer. The clock starts
    // once the data is built, so filling the array is not counted.
    const std::string page = R"(<!doctype html><meta charset=utf-8><script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function bytes(mib) {
  var b = new Uint8Array(mib * 1048576);
  for (var i = 0; i < b.length; i++) b[i] = Math.imul(i, 2654435761) >>> 13;
  return b;
}
var sizes = [1, 50];
report({ kind: 'loaded' }).then(function () { return new Promise(function (r) { setTimeout(r, 2000); }); })
  .then(function next() {
    if (!sizes.length) return report({ kind: 'done' });
    var mib = sizes.shift(), data = bytes(mib), t0 = performance.now();
    return window.dovrelDesktop.saveDownload('bench-' + mib + '.bin.pdf', data).then(function () {
      return report({ kind: 'saved', mib: mib, ms: performance.now() - t0 });
    }, function (e) { return report({ kind: 'saved', mib: mib, error: String(e.message) }); }).then(next);
  });
</script>)";
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            reports.push_back(nlohmann::json::parse(req.body, nullptr, false));
        }
        changed.notify_all();
        res.set_content("ok", "text/plain");
    });
    // Bound before the thread starts because the app's URL needs the port; listening then blocks
    // its own thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    auto env = support::with_home(support::Process::current_environment(), home.path());
    env["DOVREL_SITE_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
    support::Process app({std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop"}, env, home.path());

    auto wait_for = [&](const std::string& kind) -> std::optional<nlohmann::json> {
        std::unique_lock lock(mutex);
        // One deadline for the whole call: reports of another kind wake the loop but do not extend
        // the 120 s.
        for (auto deadline = steady_clock::now() + 120s;;) {
            for (auto it = reports.begin(); it != reports.end(); ++it) {
                if (it->value("kind", "") == kind) {
                    auto found = *it;
                    // Taken out so that the next wait for "saved" cannot get the same report
                    // again; copied first, as erasing invalidates the iterator.
                    reports.erase(it);
                    return found;
                }
            }
            if (changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    };
    int status = 0;
    if (!wait_for("loaded")) {
        std::fprintf(stderr, "the page did not load\n%s\n", app.output().c_str());
        status = 1;
    } else {
        // Falls inside the page's 2 s pause, so the baseline is read before the page builds its
        // first payload.
        std::this_thread::sleep_for(1s);
        const long base_kib = status_kib(app.pid(), "VmRSS");
        std::printf("app resident after load: %.1f MiB\n", base_kib / 1024.0);
        for (int mib : SIZES_MIB) {
            auto saved = wait_for("saved");
            if (!saved || saved->contains("error")) {
                std::fprintf(stderr, "saveDownload %d MiB failed: %s\n%s\n", mib, saved ? saved->dump().c_str() : "no answer",
                             app.output().c_str());
                status = 1;
                break;
            }
            // VmHWM never falls by itself, so the 50 MiB figure also covers whatever peak the 1
            // MiB save reached.
            const long peak_kib = status_kib(app.pid(), "VmHWM");
            // The floor: the same bytes to the same folder with dd.
            const std::string source = home / "payload.bin";
            // Written before the clock starts, so the floor holds only dd's own run, its process
            // start and final flush included.
            support::write_file(source, payload(mib));
            auto t0 = steady_clock::now();
            auto dd = support::run({"dd", "if=" + source, "of=" + downloads + "/dd.bin", "bs=1M", "conv=fsync"});
            const double floor_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
            fs::remove(source);
            fs::remove(downloads + "/dd.bin");
            if (dd.exit_code != 0) std::fprintf(stderr, "dd failed: %s\n", dd.err.c_str());
            const double ms = (*saved)["ms"].get<double>();
            const double growth_mib = (peak_kib - base_kib) / 1024.0;
            // A floor of 200 ms gives a target of 1600 ms. A missed target is only printed; the
            // exit status stays 0.
            std::printf("saveDownload %2d MiB: %8.1f ms   floor (dd) %7.1f ms   target %8.1f ms   %s\n", mib, ms,
                        floor_ms, 3 * floor_ms + 1000, ms <= 3 * floor_ms + 1000 ? "met" : "MISSED");
            std::printf("  app peak resident %.1f MiB, growth %.1f MiB = %.2f x payload (target < 4)\n",
                        peak_kib / 1024.0, growth_mib, growth_mib / mib);
        }
    }
    // Makes the listening call return; without it the join would wait forever.
    server.stop();
    serving.join();
    return status;
}
