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

#include "platform/i18n.h"
#include "support/desktop_bus.h"
#include "support/process.h"
#include "support/temp_env.h"
#include "support/x11_probe.h"

namespace httplib {
class Server;
}

namespace gui {

using namespace std::chrono_literals;
namespace x11 = support::x11;

// A loopback HTTP site on a fixed port that can go down and come back. Its page ("/") posts
// {"kind":"load","href":...} when it loads and {"kind":"social","detail":...} for each sign-in event.
// "/echo", by GET or POST, is reported as {"kind":"request","method","path","body","cookie","accept_language"},
// and its page reports {"kind":"echo","href","opener","width","height"} (whether it has a window.opener, its
// inner size); "/echo?sandbox" is sandboxed by its answer's Content-Security-Policy, so it runs no script. "/slow" is an image answered after SLOW_ANSWER ("/slow?s=N": after N seconds), or once the
// site stops.
// A TCP port on loopback that was free a moment ago.
uint16_t free_port();

inline constexpr auto SLOW_ANSWER = 3s;

class Site {
public:
    Site();  // picks a free port; not serving yet
    ~Site();
    // `script` runs in the site's page after its load report (in a function with `report` in scope).
    void start(std::string script = "");
    // The script of the pages loaded from now on; the server keeps serving.
    void set_script(const std::string& script);
    // Down in a way the test can follow: every connection is taken and its request read, reported as
    // {"kind":"unanswered","navigation":bool} (a navigation asks for HTML, a fetch for anything), and held
    // open until `let_go` closes it without an answer, which the page sees as a failed request.
    void start_unanswering();
    void let_go();
    void stop();
    std::string url() const;  // "http://127.0.0.1:<port>/"
    // Waits for a report of that kind; returns it, or none after `timeout`.
    std::optional<nlohmann::json> wait_for(const std::string& kind, std::chrono::milliseconds timeout = 15s);
    int requests() const;  // every request seen (probes included)

private:
    int port_ = 0;
    std::string page_;  // under mutex_
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> reports_;
    size_t taken_ = 0;
    int requests_ = 0;
    int listener_ = -1;  // while unanswering
    bool stopping_ = false;
    bool closing_ = false;  // the server is stopping: slow answers go at once
    std::vector<int> held_;
};

// A loopback origin serving fixed pages by path; each page posts its reports (JSON objects with a "kind")
// to "/report" of its own origin. Starts serving at once, on a free port.
class Origin {
public:
    explicit Origin(std::map<std::string, std::string> pages);
    ~Origin();
    std::string url(const std::string& path = "/") const;
    // The first report of that kind not yet taken, waiting for it; none after `timeout`.
    std::optional<nlohmann::json> wait_for(const std::string& kind, std::chrono::milliseconds timeout = 20s);
    std::vector<std::string> paths();  // every request's path, in order

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> reports_;
    std::vector<std::string> paths_;
};

// One run of the app binary, with `home` as HOME and the four XDG base folders and `env` added to the
// test's own environment. Killed (and reaped) when it goes out of scope.
// The fake service program answering with the replies of the file `script`, run in `folder`, once it listens;
// `port` is its port, 0 when it did not start (its output says why).
std::unique_ptr<support::Process> start_scripted_service(const std::string& script, const std::string& folder,
                                                         int& port);

std::unique_ptr<support::Process> launch_app(const std::string& home, const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env);
// The same for any command line (the app installed elsewhere, or behind a wrapper).
std::unique_ptr<support::Process> launch_command(const std::string& home, const std::vector<std::string>& argv,
                                                 const std::map<std::string, std::string>& env);
// The environment that launch_app gives: this process's, with `home` as HOME and the XDG base folders.
std::map<std::string, std::string> app_environment(const std::string& home);
using AppProcess = support::Process;

// The environment of one test: a private home and a site.
struct Env {
    support::TempDir home;
    Site site;
    std::map<std::string, std::string> env() const { return {{"DOVREL_SITE_URL", site.url()}}; }
    std::unique_ptr<AppProcess> launch(const std::vector<std::string>& args = {},
                                       std::map<std::string, std::string> extra = {}) {
        auto e = env();
        e.insert(extra.begin(), extra.end());
        return launch_app(home.path(), args, e);
    }
};

// The items of the menu-bar menu labelled `label` as read over the bus (desktop::read_menubar); empty when none.
nlohmann::json find_menu(const nlohmann::json& bar, const std::string& label);
// Waits for the shell's print dialog of process `pid` (a shown window titled "Print"), closes it as a window
// manager would and waits until it is gone; false when none came up or it stayed.
bool close_print_dialog(int pid);

// A menu label as GTK shows it: "_" marks the next character as the mnemonic and is not shown ("__" shows one).
std::string shown_label(const std::string& label);
// The window list: the entries of the Window menu after its fixed ones, as "label=title" with the title as shown.
std::vector<std::string> window_list(const nlohmann::json& bar, platform::i18n::Lang lang);

// The tray, registered with a watcher that stands in for the panel.
struct TrayRig {
    support::desktop::Desktop panel;
    std::string bus, item, menu;

    // Waits for the tray's registration and finds its menu.
    bool attach();
    nlohmann::json layout() const;
    // The menu's labels, "-" for a separator.
    std::vector<std::string> labels() const;
    int id_of(const std::string& label) const;
    bool click(const std::string& label) const;
};

}  // namespace gui
