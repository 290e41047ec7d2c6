// A user's day with the app, end to end: the built program against the fake service, a loopback site whose
// page runs what the test asks and reports back, pcscd with a virtual card reader, a private cupsd queue, a
// recording notification server and a tray watcher on the session bus. Each step checks what the user or
// the service sees (bytes at the service, files, D-Bus traffic, the page's answers), and the test stops at
// the first step that fails, naming it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "common/base64.h"
#include "common/config.h"
#include "gui/rig.h"
#include "platform/i18n.h"
#include "support/cupsd_rig.h"
#include "support/fake_service.h"
#include "support/notification_server.h"
#include "support/pcscd_rig.h"
#include "support/sample_card.h"
#include "support/temp_env.h"
#include "support/virtual_card.h"
#include "workstation/belpic.h"
#include "workstation/strings.h"

using namespace gui;
using nlohmann::json;
namespace fs = std::filesystem;
namespace desktop = support::desktop;

namespace {

// The test and the pages meet in PageSite: run() queues a script, the page fetches it from
// /command, and its answer, like its load and event reports, comes back through /report to whoever
// waits in wait_report(). script_service() gives the fake service its standing replies, and single
// steps queue others on top of them. Steps runs the lambdas of the one test in order, and they
// build on each other: pairing brings the token that later requests must carry, and the snapshot
// step leaves the file size that the restart step looks for.
const std::string APP_BUS = common::config::IDENTIFIER;
const std::string APP_PATH = "/be/dovrel/desktop";
// Handed out by the pairing reply and expected back in X-Workstation-Token on the card read and on
// the print result.
const std::string TOKEN = "tok-journey-8c1f";
const std::string QUEUE = "reception";

const char* const PAIR = "/api/v1/workstations/pair";
const char* const ME = "/api/v1/workstations/me";
const char* const CHIP = "/api/v1/card-reads/chip";
const char* const JOBS = "/api/v1/workstations/me/print-jobs/next";
const char* const PUSHES = "/api/v1/comms/desktop-devices/me/next";

// Every page of the site reports its load and the app's events, and runs the scripts that the test queues
// for its path: each is the body of an async function of `d` (the page object), answered with its value or
// its error.
const char* const PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>TITLE</title></head><body>
<p>site</p>
<script>
var PAGE = location.pathname + location.search;
function report(o) { o.page = PAGE; return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
report({ kind: 'load', href: location.href, desktop: typeof window.dovrelDesktop });
['workstation', 'notifications', 'update', 'download', 'social'].forEach(function (topic) {
  window.addEventListener('dovrel-desktop:' + topic, function (e) { report({ kind: 'event', topic: topic, detail: e.detail }); });
});
var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
(async function serve() {
  for (;;) {
    var command = null;
    try {
      var r = await fetch('/command?page=' + encodeURIComponent(PAGE), { cache: 'no-store' });
      if (r.status === 200) command = await r.json();
    } catch (e) {
      await new Promise(function (done) { setTimeout(done, 500); });
    }
    if (!command) continue;
    try {
      var value = await new AsyncFunction('d', command.script)(window.dovrelDesktop);
      report({ kind: 'answer', id: command.id, ok: true, value: value === undefined ? null : value });
    } catch (e) {
      report({ kind: 'answer', id: command.id, ok: false, error: String(e && e.message || e) });
    }
  }
})();
</script></body></html>)";

// The bytes of the document that the page saves as a download.
std::string report_pdf() {
    // The site serves these bytes and the download step compares the saved file with a second
    // call, so the content must be the same each time. As 7 is odd, (i * 7 + 3) & 0xff runs 3, 10,
    // 17... through all 256 byte values before it repeats, NUL and bytes above 0x7f included, so a
    // text conversion on the way would show. The size is 9 + 3000 = 3009 bytes.
    std::string bytes = "%PDF-1.4\n";
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    return bytes;
}

// The site on a fixed loopback port, so that it can go down and come back at the same address. While it is
// "down" a listener takes each connection, keeps the first line and the Accept header of the request and
// closes it unanswered, as a site that cannot be reached; the test can tell the start page's probe
// (fetch, "Accept: */*") from a navigation to the site ("Accept: text/html...").
class PageSite {
public:
    // Picked once and kept for the object's life; start() and go_dark() both bind this same port.
    PageSite() : port_(free_port()) {}
    ~PageSite() { stop(); }

    // Ends in a slash, as location.href does for the root page, so a path is appended without its
    // own leading slash.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    void start() {
        // Also ends a dark spell: the port has to be released before the server can bind it.
        stop();
        // Cleared after stop(), which sets it. Left set, /command would answer 204 at once to each
        // poll and no script would reach a page.
        stopping_ = false;
        server_ = std::make_unique<httplib::Server>();
        // Every window holds a long poll and keeps its connections open: more workers than httplib's default.
        server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
        // Kept as it comes in: the logger runs after the answer, when the page may have reported on already.
        server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            // Same form as the entries made in go_dark(), "GET /path" with the query kept, so
            // heads() reads alike in both states.
            heads_.push_back({req.method + " " + req.target, req.get_header_value("Accept")});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                // A body that isn't JSON gives a discarded value instead of an exception;
                // wait_report() passes over it because it is no object.
                reports_.push_back(json::parse(req.body, nullptr, false));
            }
            changed_.notify_all();
            res.set_content("ok", "text/plain");
        });
        // Long poll: a page waits up to 1 s for a script and gets 204 when there is none, upon
        // which it asks again. The key is the page's path with its query, exactly as the page
        // sends it.
        server_->Get("/command", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string page = req.get_param_value("page");
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 1s, [&] { return stopping_ || !commands_[page].empty(); });
            if (stopping_ || commands_[page].empty()) {
                res.status = 204;
                return;
            }
            json command = commands_[page].front();
            // Taken off the queue as it is handed out, oldest first, so a script goes out once. If
            // two windows show the same path, the one that polls first gets it.
            commands_[page].erase(commands_[page].begin());
            res.set_content(command.dump(), "application/json");
        });
        server_->Get("/files/visit-report.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(report_pdf(), "application/pdf");
        });
        // Registered last because httplib tries patterns in the order of registration; placed
        // earlier, it would swallow /command and the PDF.
        server_->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
            std::string page = PAGE;
            // The title tells windows apart in the app's menu: "/" becomes "Agenda", and
            // "/patients/42?tab=visits" becomes "patients/42", since req.path has no query. 5 is
            // the length of "TITLE".
            page.replace(page.find("TITLE"), 5, req.path == "/" ? "Agenda" : req.path.substr(1));
            res.set_content(page, "text/html");
        });
        // Bound on the calling thread, so that a taken port throws here and not inside the server
        // thread. start() then returns only once httplib reports that it is running.
        if (!server_->bind_to_port("127.0.0.1", port_)) throw std::runtime_error("site port taken");
        thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(5ms);
    }

    // Takes connections without answering them until stop() or start().
    void go_dark() {
        // Frees the port that the dark listener is about to bind.
        stop();
        dark_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // As httplib binds: the connections closed here leave TIME_WAIT sockets that must not keep the site out.
        setsockopt(dark_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(dark_fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        if (::bind(dark_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(dark_fd_, 16) != 0)
            throw std::runtime_error("site port taken while going dark");
        // Set before the thread starts, or its loop could find false and end at once.
        dark_ = true;
        thread_ = std::thread([this] {
            while (dark_) {
                // The 100 ms limit lets the loop look at dark_ again when nobody connects; without
                // it stop() would hang in join().
                pollfd p{dark_fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int c = ::accept4(dark_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::string request;
                char buffer[4096];
                pollfd q{c, POLLIN, 0};
                // The head may arrive in pieces, so it reads until the blank line that ends the
                // headers. End of stream or 2 s of silence ends it too, with whatever came.
                // Connections are taken one at a time, so without that limit a silent one would
                // block all the others.
                while (request.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 2000) > 0) {
                    const ssize_t n = ::read(c, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                ::close(c);
                std::string accept;
                if (auto at = request.find("\r\nAccept: "); at != std::string::npos)
                    accept = request.substr(at + 10, request.find("\r\n", at + 10) - at - 10);
                std::lock_guard lock(mutex_);
                // "GET / HTTP/1.1" is kept as "GET /". A connection that sent nothing is recorded
                // too, with both fields empty, so callers should match on the line and not just
                // count entries.
                heads_.push_back({request.substr(0, request.find(" HTTP/")), accept});
            }
        });
    }

    // Ends either state, and does nothing more when called again. stopping_ is set and announced
    // first, so that waiting /command handlers return instead of sitting out their second. The
    // server and the dark socket are released only after join(), because the thread uses them
    // until then.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (server_) server_->stop();
        dark_ = false;
        if (thread_.joinable()) thread_.join();
        server_.reset();
        if (dark_fd_ >= 0) ::close(dark_fd_);
        dark_fd_ = -1;
    }

    struct Head {
        std::string line;    // "GET /path"
        std::string accept;  // the Accept header
    };
    // A copy of everything since construction; restarts don't clear it. To look at new requests
    // only, note the size beforehand and start from that index.
    std::vector<Head> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

    // The first report not taken yet that `match` accepts; none after `timeout`.
    std::optional<json> wait_report(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        // The condition is checked before the first wait, so a report that arrived before the call
        // is found as well. On a timeout `found` stays empty.
        changed_.wait_for(lock, timeout, [&] {
            for (auto& r : reports_) {
                // `match` runs with mutex_ held, so it must not call back into PageSite, which
                // would deadlock.
                if (r.is_object() && !r.contains("taken") && match(r)) {
                    // Marked instead of removed, so a second wait for the same kind of report gets
                    // the next one. The mark is taken off the copy that the caller receives.
                    r["taken"] = true;
                    found = r;
                    found->erase("taken");
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<json> wait_load(const std::string& page, std::chrono::milliseconds timeout = 20s) {
        return wait_report([&](const json& r) { return r["kind"] == "load" && r["page"] == page; }, timeout);
    }
    std::optional<json> wait_event(const std::string& topic, std::chrono::milliseconds timeout = 20s) {
        // `kind` is compared first because only event reports have a topic: operator[] on a const
        // json object requires the key to exist. The same goes for `id` in run(). No page is asked
        // for, so the oldest untaken event of the topic counts, whichever window sent it.
        return wait_report([&](const json& r) { return r["kind"] == "event" && r["topic"] == topic; }, timeout);
    }

    // Runs `script` in the page at `page` and gives its answer: {"ok":true,"value":...} or {"ok":false,"error":...}.
    json run(const std::string& script, const std::string& page = "/", std::chrono::milliseconds timeout = 30s) {
        int id = 0;
        {
            std::lock_guard lock(mutex_);
            // A fresh id for each call, so a late answer to a call that timed out isn't mistaken
            // for the answer to the next.
            id = ++commands_sent_;
            commands_[page].push_back({{"id", id}, {"script", script}});
        }
        changed_.notify_all();
        auto answer = wait_report([&](const json& r) { return r["kind"] == "answer" && r["id"] == id; }, timeout);
        // A timeout looks like a script error, so callers need only check "ok".
        if (!answer) return {{"ok", false}, {"error", "no answer from the page"}};
        return *answer;
    }

private:
    uint16_t port_;
    std::unique_ptr<httplib::Server> server_;
    // Runs either httplib's accept loop or the dark loop, never both; start() and go_dark() call
    // stop() before they assign it.
    std::thread thread_;
    int dark_fd_ = -1;
    // Atomic because stop() clears it while the dark loop reads it without the mutex.
    std::atomic<bool> dark_{false};
    // Shared by httplib's workers, the dark thread and the test; held for each access to the
    // reports, commands and heads below.
    std::mutex mutex_;
    // Serves both directions: a queued command wakes a page's poll and a new report wakes the
    // test. The waiters want different things, hence notify_all() throughout.
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<json> reports_;
    std::map<std::string, std::vector<json>> commands_;
    int commands_sent_ = 0;
    std::vector<Head> heads_;
};

// The service's replies for a whole day: the workstation's record, card reads recorded, no print job and no
// push message unless one is queued (both long polls held 2 s), and every result or report accepted.
void script_service(support::FakeService& service) {
    using support::FakeReply;
    service.set_default("GET", ME, FakeReply::json(200, R"({"id":"ws-42","name":"Reception","scopes":[]})"));
    service.set_default("POST", CHIP, FakeReply::json(201, R"({"status":"recorded","read_at":"t","card_expired":false})"));
    // "Nothing new" is a 200 with an empty list here, whereas the job poll says it with a bare
    // 204.
    FakeReply no_job{204};
    no_job.hold = true;
    no_job.delay = 2s;
    service.set_default("GET", JOBS, no_job);
    FakeReply no_push = FakeReply::json(200, R"({"messages":[],"unread":0})");
    no_push.hold = true;
    no_push.delay = 2s;
    service.set_default("GET", PUSHES, no_push);
    // Covers what has neither a default nor a queued reply, such as the result posted for job-1.
    service.set_fallback(FakeReply{204, ""});
}

// Looks through all requests recorded so far, so a count holds for the whole day and not for one
// step: the restart step relies on this to show that no second pairing took place.
std::vector<support::RecordedRequest> requests_to(const support::FakeService& service, const std::string& method,
                                                  const std::string& path) {
    std::vector<support::RecordedRequest> out;
    for (auto& r : service.requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

std::string b64(const support::Bytes& bytes) {
    return common::base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Runs the named steps in order; once one has failed, the later ones are skipped.
class Steps {
public:
    void operator()(const std::string& name, const std::function<void()>& body) {
        // Later steps need what earlier ones set up, so running them after a failure would only
        // add misleading errors.
        if (failed_) return;
        SCOPED_TRACE("step: " + name);
        body();
        // A failed ASSERT_* only returns from the lambda it stands in, so the outcome has to be
        // asked for here. HasFailure() counts EXPECT_* as well: such a step runs to its end, but
        // the next one doesn't start.
        if (testing::Test::HasFailure()) {
            failed_ = true;
            ADD_FAILURE() << "the day stopped at the step \"" << name << "\"";
        }
    }

private:
    bool failed_ = false;
};

TEST(Journey, AUsersDay) {
    using workstation::strings::Text;
    const auto lang = platform::i18n::Lang::En;

    // Locals are destroyed in reverse order, so the rigs declared before `app` outlive it. Keep
    // them above it.
    support::PcscdRig pcscd;
    auto pcscd_started = pcscd.start();
    ASSERT_TRUE(pcscd_started) << pcscd_started.error();
    support::CupsdRig cups;
    auto cups_started = cups.start();
    ASSERT_TRUE(cups_started) << cups_started.error();
    ASSERT_TRUE(cups.add_queue(QUEUE));
    support::NotificationServer notifications;
    ASSERT_TRUE(notifications.running());
    TrayRig tray;
    support::FakeService service;
    script_service(service);
    const std::string api = service.base_url();

    // A home with a Downloads folder named in its XDG user dirs.
    support::TempDir home;
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Downloads");
    ASSERT_TRUE(support::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
    PageSite site;
    site.start();
    // Passed with the same home to each launch, including the restart and the deep link, so that
    // they find the same settings and stored data.
    const std::map<std::string, std::string> env{{"DOVREL_SITE_URL", site.url()}, {"DOVREL_API_URL", api}};
    auto app = launch_app(home.path(), {}, env);
    const std::string cache_dir = home / ".local/share/Dovrel";

    Steps step;
    step("the start page moves on to the site", [&] {
        auto load = site.wait_load("/");
        ASSERT_TRUE(load) << app->output();
        EXPECT_EQ((*load)["href"], site.url());
        // The page takes this typeof in its inline script, so "object" also shows that the app's
        // object was there before the page's own code ran.
        EXPECT_EQ((*load)["desktop"], "object");
        // The start page asked whether the site answers (a fetch) before it went there (a navigation).
        auto heads = site.heads();
        // Only the first two are looked at; what follows includes the page's own /report and
        // /command traffic.
        ASSERT_GE(heads.size(), 2u);
        EXPECT_EQ(heads[0].line, "GET /");
        EXPECT_EQ(heads[0].accept, "*/*");
        EXPECT_EQ(heads[1].line, "GET /");
        EXPECT_TRUE(heads[1].accept.starts_with("text/html")) << heads[1].accept;
        unsigned long main = 0;
        // The assignment inside the condition yields 0 while there is no such window, and
        // viewable() is then not called.
        EXPECT_TRUE(x11::wait_until([&] { return (main = x11::find_window(app->pid(), "main")) && x11::viewable(main); }));
        ASSERT_TRUE(tray.attach()) << app->output();
    });

    step("the site page pairs the computer with a code", [&] {
        // Queued before the page calls, since the request would otherwise get the 204 fallback,
        // which carries no token.
        service.enqueue("POST", PAIR, support::FakeReply::json(200, json({{"token", TOKEN},
                                                                          {"workstation", {{"id", "ws-42"},
                                                                                           {"name", "Reception"},
                                                                                           {"scopes", json::array()}}}})
                                                                        .dump()));
        auto paired = site.run("return d.pairWorkstation('abcd-1234');");
        ASSERT_EQ(paired["ok"], true) << paired << app->output();
        EXPECT_EQ(paired["value"]["paired"], true);
        EXPECT_EQ(paired["value"]["name"], "Reception");
        auto pairs = requests_to(service, "POST", PAIR);
        ASSERT_EQ(pairs.size(), 1u);
        // 'abcd-1234' was typed: the service gets it in capitals and without the dash.
        EXPECT_EQ(json::parse(pairs[0].body)["pairing_code"], "ABCD1234");
        auto event = site.wait_event("workstation");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["detail"]["paired"], true);
        const std::string paired_as = workstation::strings::fill(workstation::strings::t(lang, Text::PairedAs),
                                                                 {{"name", "Reception"}});
        EXPECT_TRUE(x11::wait_until([&] { auto l = tray.labels(); return !l.empty() && l[0] == paired_as; }))
            << tray.layout();
    });

    // Declared outside the step so that the card stays inserted after the lambda ends; the last
    // step takes it out.
    std::unique_ptr<support::VirtualCard> card;
    step("an eID card in the reader is read once and posted, and the tray shows its holder", [&] {
        auto inserted = support::VirtualCard::insert(support::CardEmulator::eid(support::sample_eid_files()), pcscd.port());
        ASSERT_TRUE(inserted) << inserted.error();
        card = std::move(*inserted);
        ASSERT_TRUE(x11::wait_until([&] { return !requests_to(service, "POST", CHIP).empty(); }, 20s))
            << app->output() << pcscd.log();
        const auto files = support::sample_eid_files();
        auto posted = requests_to(service, "POST", CHIP);
        EXPECT_EQ(posted[0].header("X-Workstation-Token"), TOKEN);
        auto body = json::parse(posted[0].body);
        EXPECT_EQ(body["identity_file"], b64(files.at(workstation::belpic::IDENTITY_FILE)));
        EXPECT_EQ(body["rrn_certificate"], b64(files.at(workstation::belpic::RRN_CERTIFICATE)));
        // The time can't be known beforehand, so it is filled in as empty and the label is
        // compared by its ending. The extra length test below makes sure that something, the time,
        // does stand in front.
        const std::string holder_line = workstation::strings::fill(
            workstation::strings::t(lang, Text::CardRecorded), {{"time", ""}, {"name", support::SAMPLE_HOLDER}});
        EXPECT_TRUE(x11::wait_until([&] {
            auto l = tray.labels();
            return l.size() > 3 && l[3].ends_with(holder_line) && l[3].size() > holder_line.size();
        })) << tray.layout();
        // The card stays in the reader: it is not read again.
        std::this_thread::sleep_for(1500ms);
        // Still the one post from above after the pause; a repeated read would have raised the
        // count.
        EXPECT_EQ(requests_to(service, "POST", CHIP).size(), 1u);
    });

    step("a print job from the service lands in the queue and is answered printed", [&] {
        std::string job;
        // The cast keeps the low byte: i = 0 gives 7, i = 1 gives 38, i = 32 gives 999 ^ 1 = 998,
        // so 230. The shifted term makes the pattern repeat after 8192 bytes instead of 256, so
        // lost or swapped pieces show up in the comparison.
        for (int i = 0; i < 20000; ++i) job.push_back(static_cast<char>((i * 31 + 7) ^ (i >> 5)));
        service.enqueue("GET", JOBS,
                        support::FakeReply::json(200, json({{"id", "job-1"}, {"payload", common::base64::encode(job)},
                                                            {"device_key", nullptr}, {"queue_name", QUEUE}})
                                                          .dump()));
        // Contains the id of the job queued above; the two must change together.
        const std::string result = "/api/v1/workstations/me/print-jobs/job-1/result";
        ASSERT_TRUE(x11::wait_until([&] { return !requests_to(service, "POST", result).empty(); }, 30s)) << app->output();
        auto answered = requests_to(service, "POST", result);
        EXPECT_EQ(answered[0].body, R"({"status":"printed"})");
        EXPECT_EQ(answered[0].header("X-Workstation-Token"), TOKEN);
        // The result reaches the service separately from the queue's output, so the full length is
        // awaited before the bytes are compared.
        ASSERT_TRUE(cups.wait_output(QUEUE, job.size())) << cups.log();
        EXPECT_EQ(cups.output(QUEUE), job);
    });

    step("a pushed message shows as a notification and its click opens the page in a new window", [&] {
        // Comes before the message is queued: the token given here is the one that the push polls
        // must carry.
        auto in = site.run("return d.notificationsSignedIn({ token: 'dev-tok-journey', practitionerId: 'p-7', language: 'en' });");
        ASSERT_EQ(in["ok"], true) << in << app->output();
        EXPECT_EQ(in["value"]["registered"], true);
        // The additional pair of braces around the message makes nlohmann build an array with one
        // object; without it "messages" would be that object itself.
        service.enqueue("GET", PUSHES,
                        support::FakeReply::json(200, json({{"messages", {{{"id", "m1"}, {"title", "New appointment"},
                                                                           {"body", "Jan Peeters at 10:30"},
                                                                           {"body_without_name", "A patient at 10:30"},
                                                                           {"path", "/patients/42?tab=visits"}}}},
                                                            {"unread", 1}})
                                                          .dump()));
        ASSERT_TRUE(notifications.wait_for(1)) << app->output();
        auto shown = notifications.received()[0];
        EXPECT_EQ(shown.summary, "New appointment");
        EXPECT_EQ(shown.body, "Jan Peeters at 10:30");
        auto pushes = requests_to(service, "GET", PUSHES);
        ASSERT_FALSE(pushes.empty());
        EXPECT_EQ(pushes.back().header("X-Desktop-Device-Token"), "dev-tok-journey");
        EXPECT_TRUE(notifications.wait_for_badge(1));

        notifications.invoke(shown.id);
        auto load = site.wait_load("/patients/42?tab=visits");
        ASSERT_TRUE(load) << app->output();
        EXPECT_EQ((*load)["href"], site.url() + "patients/42?tab=visits");
        unsigned long w1 = 0;
        EXPECT_TRUE(x11::wait_until([&] { return (w1 = x11::find_window(app->pid(), "w1")) && x11::viewable(w1); }));
        EXPECT_TRUE(x11::wait_until([&] {
            // Compares the whole list, so an extra window fails too. The second title lacks the
            // query because the site builds it from the path.
            return window_list(desktop::read_menubar(APP_BUS, APP_PATH), lang) ==
                   std::vector<std::string>{"main=Agenda", "w1=patients/42"};
        })) << desktop::read_menubar(APP_BUS, APP_PATH);
    });

    // Outlives its step: the restart step expects the app to report reading exactly this many
    // bytes.
    std::uintmax_t sealed_size = 0;
    step("the page writes its offline snapshot, sealed on disk", [&] {
        auto written = site.run(
            "await d.offlineCache.wipe('m-7');"  // the member signing in
            "return d.offlineCache.write({ user: { id: 'm-7' }, appointments: [{ patient: 'Jan Peeters', at: '10:30' }],"
            " blocks: [], contacts: [{ name: 'Marie Claes' }, { name: 'Zo\\u00eb D\\u2019Hondt \\ud83e\\ude7a' }] });");
        ASSERT_EQ(written["ok"], true) << written << app->output();
        std::vector<fs::path> sealed;
        for (const auto& e : fs::directory_iterator(cache_dir))
            if (e.path().filename().string().starts_with("offline-cache-")) sealed.push_back(e.path());
        ASSERT_EQ(sealed.size(), 1u);
        const std::string bytes = support::read_file(sealed[0]);
        sealed_size = bytes.size();
        // The names must not appear as plain text in the file, while the read below must give them
        // back unchanged.
        EXPECT_EQ(bytes.find("Jan Peeters"), std::string::npos);
        EXPECT_EQ(bytes.find("Marie Claes"), std::string::npos);
        auto read = site.run("return d.offlineCache.read();");
        ASSERT_EQ(read["ok"], true) << read;
        EXPECT_EQ(read["value"]["contacts"][0]["name"], "Marie Claes") << read;
        // The script wrote the last character as the surrogate pair d83e de7a, which is U+1FA7A;
        // it has to come back as that one character in UTF-8.
        EXPECT_EQ(read["value"]["contacts"][1]["name"], "Zo\u00eb D\u2019Hondt \U0001FA7A") << read;  // as written
    });

    step("after a restart the start page reads the snapshot while the site is down and opens the site", [&] {
        ASSERT_TRUE(desktop::activate_action(APP_BUS, APP_PATH, "menu", "quit"));
        // The first process must be gone before the relaunch, so that the next launch is a real
        // start from disk.
        ASSERT_EQ(app->wait_exit(), 0) << app->output();
        site.go_dark();
        // The morning's navigation to "/" is still in the list; searching from this index keeps it
        // from counting as the new one.
        const size_t before = site.heads().size();
        app = launch_app(home.path(), {}, env);
        // Unanswered probe, then the snapshot read, then a navigation to the site all the same.
        EXPECT_TRUE(app->wait_output("offline cache read: " + std::to_string(sealed_size) + " bytes")) << app->output();
        EXPECT_TRUE(x11::wait_until([&] {
            auto heads = site.heads();
            for (size_t i = before; i < heads.size(); ++i)
                if (heads[i].line == "GET /" && heads[i].accept.starts_with("text/html")) return true;
            return false;
        }, 10s)) << app->output();
        // The site comes back: the start page's next try loads it.
        site.start();
        // The load report of the first start was taken in the first step, so this waits for a new
        // one.
        auto load = site.wait_load("/", 20s);
        ASSERT_TRUE(load) << app->output();
        EXPECT_EQ((*load)["href"], site.url());
        // Still paired, without a new pairing: the pairing check asked for the workstation with its token.
        auto status = site.run("return d.workstation();");
        EXPECT_EQ(status["value"]["paired"], true) << status;
        EXPECT_EQ(requests_to(service, "POST", PAIR).size(), 1u);
    });

    step("a saved download lands in Downloads", [&] {
        auto saved = site.run(
            "var r = await fetch('/files/visit-report.pdf');"
            "return d.saveDownload('visit-report.pdf', new Uint8Array(await r.arrayBuffer()));");
        ASSERT_EQ(saved["ok"], true) << saved << app->output();
        // Compared byte for byte with what the site served, after the trip through the page's
        // Uint8Array.
        EXPECT_EQ(support::read_file(home / "Downloads/visit-report.pdf"), report_pdf());
        auto event = site.wait_event("download");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["detail"]["name"], "visit-report.pdf");
    });

    step("a deep link's sign-in return reaches the page", [&] {
        // A second process with the link as its argument: it exits by itself with 0 while `app`
        // keeps running, and the event then arrives from a page.
        auto link = launch_app(home.path(), {"be.dovrel.desktop://auth/social?provider=google&code=c-5f2a"}, env);
        EXPECT_EQ(link->wait_exit(), 0) << link->output();
        auto social = site.wait_event("social");
        ASSERT_TRUE(social) << app->output();
        // The whole object is compared, so a missing or additional field fails.
        EXPECT_EQ((*social)["detail"], json({{"provider", "google"}, {"code", "c-5f2a"}}));
    });

    step("quitting ends the app", [&] {
        card.reset();
        ASSERT_TRUE(desktop::activate_action(APP_BUS, APP_PATH, "menu", "quit"));
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    });
}

}  // namespace
