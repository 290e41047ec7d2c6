#include "gui/rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace gui {

namespace {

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

Site::Site() {
    // A free port: bind a socket to port 0 and close it again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("no free port");
    port_ = ntohs(addr.sin_port);
}

Site::~Site() { stop(); }

void Site::start(std::string script) {
    stop();
    server_ = std::make_unique<httplib::Server>();
    server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (getenv("RIG_DEBUG")) fprintf(stderr, "site: %s %s\n", req.method.c_str(), req.path.c_str());
    });
    set_script(script);
    server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_content(page_, "text/html");
    });
    server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(body);
        }
        changed_.notify_all();
        res.set_content("ok", "text/plain");
    });
    // "/echo", by any method: reported as {"kind":"request","method","path","body"} before its page is sent.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({{"kind", "request"}, {"method", req.method}, {"path", req.path}, {"body", req.body}});
        }
        changed_.notify_all();
        res.set_content(ECHO_PAGE, "text/html");
    };
    server_->Get("/echo", echo);
    server_->Post("/echo", echo);
    if (!server_->bind_to_port("127.0.0.1", port_)) throw std::runtime_error("site port taken");
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(5ms);
}

void Site::set_script(const std::string& script) {
    std::string page = SITE_PAGE;
    page.replace(page.find("/*SCRIPT*/"), 10, script);
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
}

void Site::stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string Site::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

int Site::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<nlohmann::json> Site::wait_for(const std::string& kind, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; taken_ < reports_.size(); ++taken_) {
            const auto& r = reports_[taken_];
            if (r.is_object() && r.value("kind", "") == kind) return reports_[taken_++];
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && taken_ == reports_.size())
            return std::nullopt;
    }
}

std::map<std::string, std::string> app_environment(const std::string& home) {
    auto vars = support::Process::current_environment();
    vars["HOME"] = home;
    vars["XDG_CONFIG_HOME"] = home + "/.config";
    vars["XDG_DATA_HOME"] = home + "/.local/share";
    vars["XDG_STATE_HOME"] = home + "/.local/state";
    vars["XDG_CACHE_HOME"] = home + "/.cache";
    vars.erase("DOVREL_API_URL");
    return vars;
}

std::unique_ptr<support::Process> launch_command(const std::string& home, const std::vector<std::string>& argv,
                                                 const std::map<std::string, std::string>& env) {
    auto vars = app_environment(home);
    for (const auto& [k, v] : env) vars[k] = v;
    return std::make_unique<support::Process>(argv, vars, home);
}

std::unique_ptr<support::Process> launch_app(const std::string& home, const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop"};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch_command(home, argv, env);
}

}  // namespace gui
