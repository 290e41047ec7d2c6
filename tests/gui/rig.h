// What the gui tests drive: the real app binary as a process (private HOME and XDG folders, the site
// address at a loopback server), the loopback site, whose page reports what it saw back to the test, and
// the X server, through which a test finds the app's windows, looks at their pixels and closes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_env.h"

namespace httplib {
class Server;
}

namespace gui {

using namespace std::chrono_literals;

// A loopback HTTP site on a fixed port that can go down and come back. Its page ("/") posts
// {"kind":"load","href":...} when it loads and {"kind":"social","detail":...} for each sign-in event.
class Site {
public:
    Site();  // picks a free port; not serving yet
    ~Site();
    void start();
    void stop();
    std::string url() const;  // "http://127.0.0.1:<port>/"
    // Waits for a report of that kind; returns it, or none after `timeout`.
    std::optional<nlohmann::json> wait_for(const std::string& kind, std::chrono::milliseconds timeout = 15s);
    int requests() const;  // every request seen (probes included)

private:
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> reports_;
    size_t taken_ = 0;
    int requests_ = 0;
};

// One run of the app binary. Killed (and reaped) when it goes out of scope.
class AppProcess {
public:
    // `home` gets HOME and the four XDG base folders; `env` is added to the test's own environment.
    AppProcess(const std::string& home, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
    ~AppProcess();
    int pid() const { return pid_; }
    // Waits for the process to end; its exit status (or 128 + signal), none after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s);
    bool running();
    // Everything the process wrote to its standard output and error so far.
    std::string output() const;
    // Waits until `text` appears in the output.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = 15s) const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string output_path_;
};

// The environment of one test: a private home and a site.
struct Env {
    support::TempDir home;
    Site site;
    std::map<std::string, std::string> env() const { return {{"DOVREL_SITE_URL", site.url()}}; }
    std::unique_ptr<AppProcess> launch(const std::vector<std::string>& args = {},
                                       std::map<std::string, std::string> extra = {}) {
        auto e = env();
        e.insert(extra.begin(), extra.end());
        return std::make_unique<AppProcess>(home.path(), args, e);
    }
};

// The X server as the tests see it.
namespace x11 {
// The top-level window of process `pid` with that label (its role), mapped (viewable) or not; 0 when none.
unsigned long find_window(int pid, const std::string& label);
bool viewable(unsigned long window);
// Waits until `pred` holds; false after `timeout`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s);
// How many pixels of the window are within a small distance of the colour 0xRRGGBB.
int count_colour(unsigned long window, unsigned rgb);
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
void request_close(unsigned long window);
}  // namespace x11

}  // namespace gui
