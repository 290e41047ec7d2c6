// Start-up time, idle memory and idle CPU of the app beside a bare WebKitGTK window (bench/bare_webview.c),
// with every service of the app running: the computer paired (a workstation token in the Secret Service),
// the printer watch, the print-job and notification long polls held open by a loopback fake service (a
// registration in the Secret Service) and the update loop, whose first check is due at start in a build
// with an update key. Run under an X server and a session bus with a Secret Service: bench/startup.sh.
//
// Time: from exec until the start page's background colour is on screen in the window labelled "main" (the
// site does not answer, so the start page stays and shows its no-connection card; the bare window shows the
// same page file, given what the app gives it, so its first frame holds the same card). Memory: the
// resident size 3 s after that, of the main process and of its whole tree (WebKit's web and network
// processes, where the app's web extension lives, included). CPU: a second start on a loopback site page,
// left alone; the CPU time of the process tree over 60 s, and of each thread of the main process with the
// times it woke up (a figure that a busy machine does not inflate, as it does CPU time). Prints medians
// beside the bare window's and the targets, and the machine's load average.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "platform/keychain.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_env.h"
#include "support/x11_probe.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
constexpr unsigned PAGE_BACKGROUND = 0xfaf8f6;

const char* const SITE_PAGE = "<!doctype html><html><head><meta charset=utf-8><title>Agenda</title></head>"
                              "<body style=\"background:#faf8f6\"><p>agenda</p></body></html>";

struct Figures {
    double first_paint_ms = 0;
    double rss_mib = 0;       // the main process
    double tree_rss_mib = 0;  // with every process it started
};

// The parent of `pid` from /proc, or -1.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// `pid` and every process below it.
std::vector<int> tree_of(int pid) {
    std::vector<int> all;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (int p = std::atoi(e->d_name); p > 0) all.push_back(p);
        closedir(d);
    }
    std::vector<int> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i)
        for (int p : all)
            if (parent_of(p) == tree[i]) tree.push_back(p);
    return tree;
}

// CPU seconds (user and system) that the process or thread whose stat file is `stat` used so far.
double cpu_seconds_of(const std::string& stat) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {  // fields 3..15 of stat(5)
        rest >> field;
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(int pid) { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }

struct ThreadUse {
    std::string name;
    double cpu_s = 0;        // on the CPU so far (schedstat, in nanoseconds)
    long wakeups = 0;        // voluntary context switches so far: each sleep it came back from
};

// What each thread of `pid` used so far, by thread id.
std::map<int, ThreadUse> thread_use(int pid) {
    std::map<int, ThreadUse> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const int tid = std::atoi(e->d_name);
            if (tid <= 0) continue;
            const std::string task = dir + "/" + e->d_name;
            ThreadUse use;
            std::ifstream comm(task + "/comm");
            std::getline(comm, use.name);
            std::ifstream schedstat(task + "/schedstat");
            double on_cpu_ns = 0;
            schedstat >> on_cpu_ns;
            use.cpu_s = on_cpu_ns / 1e9;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:")) use.wakeups = std::atol(line.c_str() + 24);
            out[tid] = use;
        }
        closedir(d);
    }
    return out;
}

double rss_mib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

std::string name_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// One start of `argv` with its home folder `home`.
std::optional<Figures> measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               const std::string& home) {
    auto start = steady_clock::now();
    support::Process process(argv, support::with_home(env, home), home);
    // Looked at every 5 ms: the time is read to within that.
    bool painted = support::x11::wait_until(
        [&] {
            unsigned long w = support::x11::find_window(process.pid(), "main");
            auto p = w ? support::x11::pixel(w, 20, 60) : std::nullopt;  // below the menu bar
            return p && *p == PAGE_BACKGROUND;
        },
        30s, 5ms);
    if (!painted) {
        std::fprintf(stderr, "%s: no first paint\n%s\n", argv[0].c_str(), process.output().c_str());
        return std::nullopt;
    }
    Figures f;
    f.first_paint_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    std::this_thread::sleep_for(3s);
    f.rss_mib = rss_mib(process.pid());
    for (int pid : tree_of(process.pid())) f.tree_rss_mib += rss_mib(pid);
    return f;
}

struct Cpu {
    double main_s = 0;  // the main process
    double tree_s = 0;  // with its children
    std::string detail;  // per process
    std::string threads;  // the main process's threads that woke up or used CPU time
    double wakeups = 0;   // of the main process's threads, per second
    std::string log;     // the app's output
};

// Starts `argv`, waits for its window on the loaded page and 5 s more, then takes the CPU time used over `span`.
std::optional<Cpu> idle_cpu(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            seconds span) {
    support::TempDir home;
    support::Process process(argv, support::with_home(env, home.path()), home.path());
    bool shown = support::x11::wait_until(
        [&] {
            unsigned long w = support::x11::find_window(process.pid(), "main");
            auto p = w ? support::x11::pixel(w, 20, 60) : std::nullopt;
            return p && *p == PAGE_BACKGROUND;
        },
        30s);
    if (!shown) {
        std::fprintf(stderr, "%s: no window\n%s\n", argv[0].c_str(), process.output().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(5s);
    auto tree = tree_of(process.pid());
    std::map<int, double> before;
    for (int pid : tree) before[pid] = cpu_seconds(pid);
    const auto threads_before = thread_use(process.pid());
    std::this_thread::sleep_for(span);
    Cpu c;
    for (const auto& [tid, now] : thread_use(process.pid())) {
        auto was = threads_before.find(tid);
        const bool old = was != threads_before.end();
        const double used = now.cpu_s - (old ? was->second.cpu_s : 0.0);
        const long wakeups = now.wakeups - (old ? was->second.wakeups : 0);
        if (wakeups <= 0 && used < 0.0005) continue;
        char line[160];
        std::snprintf(line, sizeof line, "\n  %-16s %7.1f ms %6.2f wakeups/s", now.name.c_str(), used * 1e3,
                      static_cast<double>(wakeups) / static_cast<double>(span.count()));
        c.threads += line;
        c.wakeups += static_cast<double>(wakeups) / static_cast<double>(span.count());
    }
    for (int pid : tree) {
        const double used = cpu_seconds(pid) - before[pid];
        if (pid == process.pid()) c.main_s = used;
        c.tree_s += used;
        char line[128];
        std::snprintf(line, sizeof line, " %s %.2f s;", name_of(pid).c_str(), used);
        c.detail += line;
    }
    c.log = process.output();
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// What the app's log says of its services; "-" when it says nothing of one.
std::string services_seen(const std::string& log) {
    std::string out;
    auto seen = [&](const char* what, std::initializer_list<const char*> lines) {
        for (const char* l : lines)
            if (log.find(l) != std::string::npos) {
                out += std::string(what) + ": " + l + "; ";
                return;
            }
        out += std::string(what) + ": -; ";
    };
    seen("workstation", {"paired as", "paired"});
    seen("printers", {"USB printers: "});
    seen("updates", {"updates: up to date", "updates: check failed", "updates: this build has no update key"});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int cpu_span = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const std::string app = std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop";
    const std::string bare = std::string(DOVREL_BINARY_DIR) + "/bench/bare_webview";
    const std::string page = std::string("file://") + DOVREL_SOURCE_DIR + "/start/index.html";

    // The service: the workstation's record, long polls held 25 s as the real service holds them, a site page.
    support::FakeService service;
    support::FakeReply no_job{204};
    no_job.hold = true;
    no_job.delay = 25s;
    service.set_default("GET", "/api/v1/workstations/me/print-jobs/next", no_job);
    auto no_push = support::FakeReply::json(200, R"({"messages":[],"unread":0})");
    no_push.hold = true;
    no_push.delay = 25s;
    service.set_default("GET", "/api/v1/comms/desktop-devices/me/next", no_push);
    service.set_default("GET", "/api/v1/workstations/me",
                        support::FakeReply::json(200, R"({"id":"ws-b","name":"Bench","scopes":[]})"));
    service.set_default("GET", "/", support::FakeReply{200, SITE_PAGE, {{"Content-Type", "text/html"}}});
    service.set_fallback(support::FakeReply{204, ""});
    const std::string api = service.base_url();

    // Paired, and a notifications registration: both long polls run from the start.
    auto keychain = platform::keychain::secret_service(common::config::IDENTIFIER);
    if (!keychain->save(api, "tok-bench") ||
        !keychain->save(api + " notifications", R"({"token":"dev-bench","practitionerId":"p-1","language":"en"})")) {
        std::fprintf(stderr, "the Secret Service refused the bench's entries\n");
        return 1;
    }

    auto env = support::Process::current_environment();
    env.erase("DOVREL_API_URL");
    auto app_env = env;
    const std::string dead_site = "http://127.0.0.1:9/";  // nothing answers: the start page stays
    app_env["DOVREL_SITE_URL"] = dead_site;
    app_env["DOVREL_API_URL"] = api;

    // One start of each that is not counted, in the home folder that its counted starts use, as on a desktop
    // where it ran before: the settings, login item and web data are there, and the caches below (fonts,
    // shaders) are warm. The first program to start on this private bus also has it start the desktop portal,
    // which a desktop session has running already.
    support::TempDir bare_home, app_home;
    measure({bare, page, dead_site}, env, bare_home.path());
    measure({app}, app_env, app_home.path());

    std::vector<double> app_ms, app_mib, app_tree, bare_ms, bare_mib, bare_tree;
    for (int i = 0; i < runs; ++i) {
        // Alternate, so that a warm cache favours neither.
        if (auto f = measure({bare, page, dead_site}, env, bare_home.path())) {
            bare_ms.push_back(f->first_paint_ms);
            bare_mib.push_back(f->rss_mib);
            bare_tree.push_back(f->tree_rss_mib);
        }
        if (auto f = measure({app}, app_env, app_home.path())) {
            app_ms.push_back(f->first_paint_ms);
            app_mib.push_back(f->rss_mib);
            app_tree.push_back(f->tree_rss_mib);
        }
    }
    if (app_ms.empty() || bare_ms.empty()) return 1;

    // Idle CPU, on a site page that answers.
    auto site_env = app_env;
    site_env["DOVREL_SITE_URL"] = api + "/";
    auto bare_cpu = idle_cpu({bare, api + "/"}, env, seconds(cpu_span));
    auto app_cpu = idle_cpu({app}, site_env, seconds(cpu_span));
    (void)keychain->remove(api);
    (void)keychain->remove(api + " notifications");
    if (!bare_cpu || !app_cpu) return 1;

    const double a_ms = median(app_ms), b_ms = median(bare_ms);
    const double a_mib = median(app_mib), b_mib = median(bare_mib), a_tree = median(app_tree), b_tree = median(bare_tree);
    const double span = cpu_span;
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("runs: %d (medians); load average: %s; services: %s\n", runs, load.c_str(),
                services_seen(app_cpu->log).c_str());
    std::printf("%-36s %10s %10s %8s  %s\n", "", "app", "bare", "ratio", "target");
    std::printf("%-36s %10.0f %10.0f %8.2f  %s\n", "exec to first paint (ms)", a_ms, b_ms, a_ms / b_ms, "<= 1.10");
    std::printf("%-36s %10.1f %10.1f %8.2f  %s\n", "idle resident memory, tree (MiB)", a_tree, b_tree, a_tree / b_tree,
                "<= 1.15");
    std::printf("%-36s %10.1f %10.1f %8.2f\n", "idle resident memory, main (MiB)", a_mib, b_mib, a_mib / b_mib);
    std::printf("%-36s %10.3f %10.3f %8s  %s\n", ("idle CPU over " + std::to_string(cpu_span) + " s, main (% core)").c_str(),
                100.0 * app_cpu->main_s / span, 100.0 * bare_cpu->main_s / span, "", "<= bare + 0.05");
    std::printf("%-36s %10.3f %10.3f\n", "idle CPU, tree (% core)", 100.0 * app_cpu->tree_s / span,
                100.0 * bare_cpu->tree_s / span);
    std::printf("app:%s\nbare:%s\n", app_cpu->detail.c_str(), bare_cpu->detail.c_str());
    std::printf("%-36s %10.2f %10.2f %8s  %s\n", "idle wakeups per second, main", app_cpu->wakeups, bare_cpu->wakeups,
                "", "<= bare + 0.50");
    std::printf("app threads:%s\nbare threads:%s\n", app_cpu->threads.c_str(), bare_cpu->threads.c_str());
    return 0;
}
