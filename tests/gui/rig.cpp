/*
 * Provides what GUI tests need around a desktop application: local HTTP servers that record
 * requests and page reports, launchers for processes with their own home folder, and helpers that
 * read menus, dialogs and the tray. Server threads append to lists under a mutex and signal a
 * condition variable, on which the test thread's wait_for blocks. Site keeps one port and can be
 * restarted on it, either answering or holding connections open, while Origin serves fixed pages
 * for its whole lifetime. TrayRig must attach successfully before its other methods have a menu to
 * address.
 */
#include "gui/rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <httplib.h>

namespace gui {

namespace {

// The order inside the script matters: the load report goes out first, then the listener for
// social events is registered, and only then does the test's script run. A script that throws
// therefore still leaves a load report behind. The placeholder sits inside a function, so its
// variables stay out of the page's global scope.
const char* SITE_PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Site</title></head><body>
<p>site</p>
<script>
function report(body) { fetch('/report', { method: 'POST', body: JSON.stringify(body) }); }
report({ kind: 'load', href: location.href, desktop: typeof window.dovrelDesktop });
window.addEventListener('dovrel-desktop:social', function (e) { report({ kind: 'social', detail: e.detail }); });
(function () { /*SCRIPT*/ })();
</script></body></html>)";

// The page of "/echo": reports what it sees of its window.
const char* ECHO_PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Echo</title></head><body>
<p>echo</p>
<script>
fetch('/report', { method: 'POST', body: JSON.stringify({ kind: 'echo', href: location.href,
  opener: window.opener !== null, width: innerWidth, height: innerHeight }) });
</script></body></html>)";

}  // namespace

// The port is only known to have been free at the time of the call, nothing reserves it
// afterwards. Site::start and Site::start_unanswering therefore check their own bind and throw
// when it fails.
uint16_t free_port() {
    // Bind a socket to port 0 on loopback and close it again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the kernel picks the port; getsockname then writes
    // the chosen one back into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("no free port");
    return ntohs(addr.sin_port);
}

// Choosing the port here rather than in start lets url() be used before the server runs, and keeps
// the address the same across restarts.
Site::Site() : port_(free_port()) {}

Site::~Site() { stop(); }

// Calling it again restarts the server on the same port. Reports and the request count carry over,
// since nothing here clears them.
void Site::start(std::string script) {
    stop();
    {
        std::lock_guard lock(mutex_);
        // An earlier stop() leaves this true, and with it "/slow" and "/events" would end at once
        // instead of staying open.
        closing_ = false;
    }
    server_ = std::make_unique<httplib::Server>();
    // Counted as it comes in: the logger runs after the answer, when the page may have gone on already.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (getenv("RIG_DEBUG")) fprintf(stderr, "site: %s %s\n", req.method.c_str(), req.path.c_str());
        // Unhandled lets the normal routing go on, so this hook only counts. Paths without a route
        // are counted as well.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The page has to be in place before the port starts listening, or the first visitor could be
    // sent an empty one.
    set_script(script);
    server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_content(page_, "text/html");
    });
    server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, a malformed body becomes a discarded value. It is still stored, but
        // wait_for passes over it because it is not an object.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(body);
        }
        changed_.notify_all();
        res.set_content("ok", "text/plain");
    });
    // "/echo", by any method: reported as {"kind":"request","method","path","body","cookie","accept_language"}
    // before its page is sent.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            // Each element is a pair that starts with a string, which makes nlohmann build an
            // object here and not an array of arrays.
            reports_.push_back({{"kind", "request"}, {"method", req.method}, {"path", req.path}, {"body", req.body},
                                {"cookie", req.get_header_value("Cookie")},
                                {"accept_language", req.get_header_value("Accept-Language")}});
        }
        changed_.notify_all();
        // "/echo?sandbox": a page whose own answer sandboxes it, so that it runs no script.
        if (req.has_param("sandbox")) res.set_header("Content-Security-Policy", "sandbox allow-same-origin");
        res.set_content(ECHO_PAGE, "text/html");
    };
    server_->Get("/echo", echo);
    server_->Post("/echo", echo);
    // "/slow": an image answered after a while, to keep a document that asks for it loading meanwhile; at
    // once when the site stops.
    server_->Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
        // "/slow?s=3" waits three seconds; without the parameter SLOW_ANSWER applies.
        const auto wait = req.has_param("s") ? std::chrono::seconds(std::stoi(req.get_param_value("s"))) : SLOW_ANSWER;
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so other handlers can still record reports. Their
        // notifications wake this wait too, and the predicate sends it back to sleep unless the
        // site is closing.
        changed_.wait_for(lock, wait, [this] { return closing_; });
        res.set_content("GIF89a", "image/gif");
    });
    // "/events": an event stream that sends one event and stays open until the site stops.
    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
            // The 12 bytes are the ten of "data: open" and two newlines; the blank line is what
            // completes an event for the browser.
            sink.write("data: open\n\n", 12);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_; });
            sink.done();
            return true;
        });
    });
    // Binding on the calling thread makes a taken port throw out of start() itself, where the test
    // sees it, and not inside the server thread.
    if (!server_->bind_to_port("127.0.0.1", port_)) throw std::runtime_error("site port taken");
    // The thread borrows the server by raw pointer, so stop() must join it before resetting
    // server_. Waiting for is_running afterwards means that a page can be loaded, or the server
    // stopped, as soon as start() returns.
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(5ms);
}

// May be called while the server runs: the next load of "/" gets the new script, pages already
// open keep theirs. The text lands inside a script element, so it must not contain a closing
// script tag.
void Site::set_script(const std::string& script) {
    std::string page = SITE_PAGE;
    // 10 is the length of the placeholder, which is replaced whole.
    page.replace(page.find("/*SCRIPT*/"), 10, script);
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
}

// Takes over the site's port with a bare socket that accepts connections, reads the request and
// never answers. Clients stay waiting until let_go() or stop() closes their connections.
void Site::start_unanswering() {
    stop();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("site port taken");
    stopping_ = false;
    thread_ = std::thread([this] {
        for (;;) {
            // The 50 ms limit lets the thread notice stopping_ even when nobody connects. A client
            // that is slow to send its head can delay that by up to 5 seconds for each read.
            pollfd p{listener_, POLLIN, 0};
            ::poll(&p, 1, 50);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            if (!(p.revents & POLLIN)) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The request's head, read within a few seconds.
            std::string head;
            char buffer[4096];
            // The head may arrive in several pieces, so it is gathered until the blank line. On a
            // timeout or a closed connection the loop ends with what there is, and the connection
            // is still counted, held and reported.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 5000) <= 0) break;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto accept = lower.find("\r\naccept:");
            const bool navigation =
                accept != std::string::npos && lower.substr(accept, lower.find("\r\n", accept + 2) - accept).find("text/html") != std::string::npos;
            {
                std::lock_guard lock(mutex_);
                ++requests_;
                // Keeping the descriptor open is what leaves the client waiting; held_ owns it
                // from here on.
                held_.push_back(fd);
                reports_.push_back({{"kind", "unanswered"}, {"navigation", navigation}});
            }
            changed_.notify_all();
        }
    });
}

// Can be called while the thread still accepts: connections made later are held again. It takes
// the mutex itself, so the caller must not hold it.
void Site::let_go() {
    std::lock_guard lock(mutex_);
    for (int fd : held_) ::close(fd);
    held_.clear();
}

// Ends whichever mode is running and does nothing if neither is. Both starts call it first, so at
// most one thread uses the port.
void Site::stop() {
    if (listener_ >= 0) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The listener is closed only after the join, as the thread polls it until then. The
        // thread is missing if start_unanswering threw on its bind.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        listener_ = -1;
        let_go();
    }
    if (!server_) return;
    {
        std::lock_guard lock(mutex_);
        // Set and announced before the server is stopped, because handlers in "/events" wait for
        // this flag without a time limit and the join below would wait for them.
        closing_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string Site::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Counts over all starts of this site, and includes the pages' own posts: one load of "/" whose
// script reports adds at least two.
int Site::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Reads the reports in order and drops those of other kinds on the way. With load, social and echo
// stored, asking for social returns the second and leaves only echo, so a later call for load
// waits for a new one.
std::optional<nlohmann::json> Site::wait_for(const std::string& kind, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; taken_ < reports_.size(); ++taken_) {
            const auto& r = reports_[taken_];
            // The index moves past the match as it is returned, so the same report is not handed
            // out twice.
            if (r.is_object() && r.value("kind", "") == kind) return reports_[taken_++];
        }
        // A timeout alone does not end the search: if a report came in just as the deadline
        // passed, the loop looks through it first.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && taken_ == reports_.size())
            return std::nullopt;
    }
}

Origin::Origin(std::map<std::string, std::string> pages) : server_(std::make_unique<httplib::Server>()) {
    for (const auto& [path, html] : pages) {
        // Each handler keeps its own copy of the HTML, since the pages parameter is gone once the
        // constructor returns.
        server_->Get(path, [html = html](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, "text/html; charset=utf-8");
        });
    }
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        // Recorded before routing, so the list also holds "/report" and paths that have no page.
        paths_.push_back(req.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(nlohmann::json::parse(req.body, nullptr, false));
        }
        changed_.notify_all();
        res.set_content("ok", "text/plain");
    });
    // The bind itself picks the port here, so there is no gap between finding it and using it. A
    // result of zero or less means failure.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no free port");
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(5ms);
}

Origin::~Origin() {
    server_->stop();
    thread_.join();
}

std::string Origin::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Unlike Site::wait_for, it leaves reports of other kinds for later calls, so they can be asked
// for in any order. The predicate runs before the first wait, which means a report that is already
// there returns at once.
std::optional<nlohmann::json> Origin::wait_for(const std::string& kind, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
        for (auto& r : reports_) {
            // The mark is a key in the stored report itself, so a page must not send a "taken" key
            // of its own: such a report would be passed over.
            if (r.is_object() && r.value("kind", "") == kind && !r.contains("taken")) {
                found = r;
                r["taken"] = true;  // the copy handed out stays as the page sent it
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> Origin::paths() {
    std::lock_guard lock(mutex_);
    return paths_;
}

// Starts from the test's own environment and points the home and XDG folders below the given home,
// which keeps the user's settings and data out of the run.
std::map<std::string, std::string> app_environment(const std::string& home) {
    auto vars = support::Process::current_environment();
    vars["HOME"] = home;
    vars["XDG_CONFIG_HOME"] = home + "/.config";
    vars["XDG_DATA_HOME"] = home + "/.local/share";
    vars["XDG_STATE_HOME"] = home + "/.local/state";
    vars["XDG_CACHE_HOME"] = home + "/.cache";
    // A value inherited from the shell must not reach the application; a test that wants one
    // passes it through launch_command's env.
    vars.erase("DOVREL_API_URL");
    return vars;
}

std::unique_ptr<support::Process> launch_command(const std::string& home, const std::vector<std::string>& argv,
                                                 const std::map<std::string, std::string>& env) {
    auto vars = app_environment(home);
    // Applied last, so the caller's values win over those of app_environment.
    for (const auto& [k, v] : env) vars[k] = v;
    return std::make_unique<support::Process>(argv, vars, home);
}

std::unique_ptr<support::Process> start_scripted_service(const std::string& script, const std::string& folder,
                                                         int& port) {
    auto service = std::make_unique<support::Process>(
        std::vector<std::string>{std::string(DOVREL_BINARY_DIR) + "/tests/fake_service", "--script", script},
        support::Process::current_environment(), folder);
    // The service's first line must begin with its port: "41873\n" gives 41873. If no line comes,
    // port is 0 and the process is still returned, so callers have to check the port.
    port = service->wait_output("\n") ? std::stoi(service->output()) : 0;
    return service;
}

std::unique_ptr<support::Process> launch_app(const std::string& home, const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop"};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch_command(home, argv, env);
}

// The label must match exactly, including any mnemonic underscore. An unknown menu and one without
// a submenu both give an empty array, so callers can loop over the result directly.
nlohmann::json find_menu(const nlohmann::json& bar, const std::string& label) {
    for (const auto& m : bar)
        if (m.value("label", "") == label) return m.value("submenu", nlohmann::json::array());
    return nlohmann::json::array();
}

// Waits for a visible window titled "Print", asks it to close and returns whether it went away.
// False also covers the case that no such dialog came up.
bool close_print_dialog(int pid) {
    unsigned long dialog = 0;
    x11::wait_until([&] {
        for (auto w : x11::windows_of(pid))
            if (x11::viewable(w) && x11::title(w) == "Print") dialog = w;
        return dialog != 0;
    });
    if (!dialog) return false;
    x11::request_close(dialog);
    return x11::wait_until([&] { return !x11::viewable(dialog); });
}

// Drops the underscores that mark mnemonics: "_File" becomes "File", a doubled one stands for
// itself, so "a__b" becomes "a_b", and a single one at the end disappears.
std::string shown_label(const std::string& label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && ++i == label.size()) break;
        out += label[i];
    }
    return out;
}

// Gives the window entries in menu order as target=label: target "3" with label "_Mail" becomes
// "3=Mail". Other items of the Window menu are left out by their action.
std::vector<std::string> window_list(const nlohmann::json& bar, platform::i18n::Lang lang) {
    std::vector<std::string> out;
    for (const auto& item : find_menu(bar, platform::i18n::t(lang, platform::i18n::Key::Window)))
        if (item.value("action", "") == "app.window")
            out.push_back(item["target"].get<std::string>() + "=" + shown_label(item["label"].get<std::string>()));
    return out;
}

bool TrayRig::attach() {
    auto reg = panel.wait_registration();
    if (!reg) return false;
    bus = reg->sender;
    // An item may register with an object path or with a bus name. A leading slash means a path,
    // used as it is; otherwise the item is at the standard path. The sender serves as the bus
    // address in both cases.
    item = reg->service.starts_with("/") ? reg->service : "/StatusNotifierItem";
    auto path = support::desktop::item_property(bus, item, "Menu");
    if (!path) return false;
    menu = *path;
    return true;
}

nlohmann::json TrayRig::layout() const { return support::desktop::read_tray_menu(bus, menu); }

// Separators appear as "-" and entries without a label as "?", so the list keeps one string for
// each entry and positions can be compared.
std::vector<std::string> TrayRig::labels() const {
    std::vector<std::string> out;
    for (const auto& e : layout()) out.push_back(e.value("type", "") == "separator" ? "-" : e.value("label", "?"));
    return out;
}

// Looks through a freshly read layout and returns the first match, or -1 if there is none. Ids are
// not kept between calls, so a menu rebuilt in the meantime is looked up anew.
int TrayRig::id_of(const std::string& label) const {
    for (const auto& e : layout())
        if (e.value("label", "") == label) return e["id"];
    return -1;
}

bool TrayRig::click(const std::string& label) const {
    return support::desktop::click_tray_item(bus, menu, id_of(label));
}

}  // namespace gui
