// Start-up time and idle memory of the app beside a bare WebKitGTK window (bench/bare_webview.c) showing
// the same start page. Time: from exec until the page's background colour is on screen in the window
// labelled "main". Memory: the resident size of the main process 3 s after that. Run under an X server and a
// session bus: bench/startup.sh. Prints the median of each figure and the ratios app / bare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_env.h"
#include "support/x11_probe.h"

namespace {

using namespace std::chrono;
constexpr unsigned PAGE_BACKGROUND = 0xfaf8f6;

struct Figures {
    double first_paint_ms = 0;
    double idle_rss_mib = 0;
};

std::optional<Figures> measure(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
    support::TempDir home;
    env["HOME"] = home.path();
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) env.erase(var);
    auto start = steady_clock::now();
    support::Process process(argv, env, home.path());
    bool painted = support::x11::wait_until(
        [&] {
            unsigned long w = support::x11::find_window(process.pid(), "main");
            auto p = w ? support::x11::pixel(w, 20, 60) : std::nullopt;  // below the menu bar
            return p && *p == PAGE_BACKGROUND;
        },
        30s);
    if (!painted) {
        std::fprintf(stderr, "%s: no first paint\n%s\n", argv[0].c_str(), process.output().c_str());
        return std::nullopt;
    }
    Figures f;
    f.first_paint_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    std::this_thread::sleep_for(3s);
    f.idle_rss_mib = process.resident_kib().value_or(0) / 1024.0;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string app = std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop";
    const std::string bare = std::string(DOVREL_BINARY_DIR) + "/bench/bare_webview";
    const std::string page = std::string("file://") + DOVREL_SOURCE_DIR + "/start/index.html";
    auto env = support::Process::current_environment();
    auto app_env = env;
    app_env["DOVREL_SITE_URL"] = "http://127.0.0.1:9/";  // nothing answers: the start page stays
    app_env.erase("DOVREL_API_URL");

    std::vector<double> app_ms, app_mib, bare_ms, bare_mib;
    for (int i = 0; i < runs; ++i) {
        // Alternate, so that a warm cache favours neither.
        if (auto f = measure({bare, page}, env)) {
            bare_ms.push_back(f->first_paint_ms);
            bare_mib.push_back(f->idle_rss_mib);
        }
        if (auto f = measure({app}, app_env)) {
            app_ms.push_back(f->first_paint_ms);
            app_mib.push_back(f->idle_rss_mib);
        }
    }
    if (app_ms.empty() || bare_ms.empty()) return 1;
    double a_ms = median(app_ms), b_ms = median(bare_ms), a_mib = median(app_mib), b_mib = median(bare_mib);
    std::printf("runs: %d (medians)\n", runs);
    std::printf("%-28s %12s %12s %8s\n", "", "app", "bare", "ratio");
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "exec to first paint (ms)", a_ms, b_ms, a_ms / b_ms);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "idle resident memory (MiB)", a_mib, b_mib, a_mib / b_mib);
    return 0;
}
