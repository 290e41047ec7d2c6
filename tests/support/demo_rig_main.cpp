// demo_rig: the tests' loopback rig kept running for a person to try the app against (scripts/run --demo):
// the fake service, serving the demo site page (demo_site.html) and answering every request the app makes
// of the service; a private pcscd with the virtual card reader; a private cupsd with a raw queue that writes
// its jobs to a file. Nothing listens beyond loopback and nothing outside its temporary folders is touched.
//
// Usage: demo_rig [--port N] [--vpcd-port N]
//   --port N       the fake service's port on 127.0.0.1 (default 8765; 0 picks a free one)
//   --vpcd-port N  the port of the virtual reader's first slot (default: a free pair, so that a demo run
//                  beside another one or beside the tests keeps its reader to itself)
// Once everything runs it prints on standard output one "NAME=value" per line: the app's environment
// (PCSCLITE_CSOCK_NAME, CUPS_SERVER, and XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME in
// a demo home of its own whose user dirs name a Downloads folder in it), then what to tell a person
// (DEMO_QUEUE, DEMO_QUEUE_FILE), then "ready <site address>". It runs
// until SIGINT or SIGTERM or the end of standard input, then stops its daemons by process id. What the app
// sends and what the queue prints is told on standard error.
//
// Control routes, besides the fake's own (/__fake/enqueue, /__fake/requests, /__fake/reset):
//   POST /__fake/card/insert  puts the sample Belgian eID (holder Anna Maria Peeters) in the reader
//   POST /__fake/card/remove  takes it out again
//   POST /__fake/print        hands out a print job for the demo queue; the body is what to print
//   POST /__fake/push         pushes a message to the signed-in device; the body is its title
//   POST /__fake/revoke       revokes this computer as the service would: the next card read's post is
//                             answered 401, and the card is put in (again) so that the app reads it now
//   GET  /__fake/demo         {"card": <in the reader>, "holder": <its holder or null>, "queue": <name>,
//                              "printed": <what the queue printed>, "job": <the last job handed out>,
//                              "message": <the last message pushed>} (null before the first)
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/json.h"
#include "fake_service.h"
#include "support/cupsd_rig.h"
#include "support/pcscd_rig.h"
#include "support/sample_card.h"
#include "support/temp_env.h"
#include "support/virtual_card.h"

namespace {

using common::json::Json;
using support::FakeReply;

const std::string QUEUE = "dovrel-demo";
const std::string PRINT_JOBS = "/api/v1/workstations/me/print-jobs/next";
const std::string PUSHES = "/api/v1/comms/desktop-devices/me/next";
const std::string CARD_READS = "/api/v1/card-reads/chip";

FakeReply json_reply(int status, const Json& body) { return FakeReply::json(status, common::json::dump(body)); }

// A long poll: held until a reply is queued on its route, else answered with `idle` after 25 s.
FakeReply long_poll(FakeReply idle) {
    idle.hold = true;
    idle.delay = std::chrono::seconds(25);
    return idle;
}

// What the fake answers to the app's requests when nothing else was queued.
void script_service(support::FakeService& fake, const std::string& page) {
    const Json self{{"id", "ws-demo"}, {"name", "Demo desk"}, {"scopes", Json::array({"card-reads", "print-jobs"})}};
    fake.set_default("GET", "/", FakeReply{200, page, {{"Content-Type", "text/html; charset=utf-8"}}});
    fake.set_default("POST", "/api/v1/workstations/pair", json_reply(200, {{"token", "demo-workstation-token"},
                                                                           {"workstation", self}}));
    fake.set_default("GET", "/api/v1/workstations/me", json_reply(200, self));
    fake.set_default("POST", CARD_READS,
                     json_reply(201, {{"status", "recorded"}, {"read_at", "today"}, {"card_expired", false}}));
    fake.set_default("GET", PRINT_JOBS, long_poll(FakeReply{204}));
    fake.set_default("GET", PUSHES, long_poll(json_reply(200, {{"messages", Json::array()}, {"unread", 0}})));
    // Pairing checks, printer lists, print-job results, sign-ins and sign-outs: accepted.
    fake.set_fallback(FakeReply{204});
}

class Demo {
public:
    Demo(support::FakeService& fake, support::CupsdRig& cups, std::uint16_t vpcd_port)
        : fake_(fake), cups_(cups), vpcd_port_(vpcd_port) {}

    std::optional<FakeReply> control(const support::RecordedRequest& r) {
        if (r.method == "POST" && r.path == "/__fake/card/insert") return insert();
        if (r.method == "POST" && r.path == "/__fake/card/remove") return remove();
        if (r.method == "POST" && r.path == "/__fake/print") return print(r.body);
        if (r.method == "POST" && r.path == "/__fake/push") return push(r.body);
        if (r.method == "POST" && r.path == "/__fake/revoke") return revoke();
        if (r.method == "GET" && r.path == "/__fake/demo") {
            std::lock_guard lock(mutex_);
            return json_reply(200, {{"card", card_ != nullptr},
                                    {"holder", card_ ? Json(support::SAMPLE_HOLDER) : Json(nullptr)},
                                    {"queue", QUEUE},
                                    {"printed", cups_.output(QUEUE)},
                                    {"job", last_job_},
                                    {"message", last_message_}});
        }
        return std::nullopt;
    }

    void remove_card() {
        std::lock_guard lock(mutex_);
        card_.reset();
    }

private:
    FakeReply insert() {
        std::lock_guard lock(mutex_);
        if (card_) return json_reply(409, {{"detail", "a card is in the reader already"}});
        return insert_locked();
    }

    FakeReply insert_locked() {
        auto card = support::VirtualCard::insert(support::CardEmulator::eid(support::sample_eid_files()), vpcd_port_);
        if (!card) return json_reply(500, {{"detail", card.error()}});
        card_ = std::move(*card);
        std::fprintf(stderr, "demo: card of %s inserted\n", support::SAMPLE_HOLDER.c_str());
        return json_reply(200, {{"ok", true}, {"holder", support::SAMPLE_HOLDER}});
    }

    FakeReply revoke() {
        fake_.enqueue("POST", CARD_READS, json_reply(401, {{"detail", "this workstation was revoked"}}));
        std::fprintf(stderr, "demo: the next card read is answered 401 (revoked)\n");
        bool was_in = false;
        {
            std::lock_guard lock(mutex_);
            was_in = card_ != nullptr;
            card_.reset();
        }
        // The reader reports the card gone before it comes back, so that the app reads it afresh.
        if (was_in) std::this_thread::sleep_for(std::chrono::seconds(2));
        std::lock_guard lock(mutex_);
        if (card_) return json_reply(200, {{"ok", true}, {"holder", support::SAMPLE_HOLDER}});
        return insert_locked();
    }

    FakeReply remove() {
        std::lock_guard lock(mutex_);
        if (!card_) return json_reply(409, {{"detail", "no card in the reader"}});
        card_.reset();
        std::fprintf(stderr, "demo: card removed\n");
        return json_reply(200, {{"ok", true}});
    }

    FakeReply print(std::string text) {
        if (text.empty()) text = "Dovrel demo print job\n";
        std::string id;
        {
            std::lock_guard lock(mutex_);
            id = "demo-job-" + std::to_string(++jobs_);
            last_job_ = {{"id", id}, {"text", text}};
        }
        fake_.enqueue("GET", PRINT_JOBS,
                      json_reply(200, {{"id", id},
                                       {"payload", common::base64::encode(text)},
                                       {"device_key", nullptr},
                                       {"queue_name", QUEUE}}));
        std::fprintf(stderr, "demo: print job %s handed out (%zu bytes for the queue %s)\n", id.c_str(), text.size(),
                     QUEUE.c_str());
        return json_reply(200, {{"ok", true}, {"id", id}});
    }

    FakeReply push(std::string title) {
        int n;
        {
            std::lock_guard lock(mutex_);
            n = ++messages_;
        }
        if (title.empty()) title = "Appointment at 10:30";
        const std::string id = "demo-message-" + std::to_string(n);
        const Json message{{"id", id},
                           {"title", title},
                           {"body", "Anna Maria Peeters has arrived (message " + std::to_string(n) + ")"},
                           {"body_without_name", "A patient has arrived (message " + std::to_string(n) + ")"},
                           {"path", "/?message=" + std::to_string(n)}};
        {
            std::lock_guard lock(mutex_);
            last_message_ = message;
        }
        fake_.enqueue("GET", PUSHES, json_reply(200, {{"messages", Json::array({message})}, {"unread", n}}));
        std::fprintf(stderr, "demo: message %s pushed (\"%s\")\n", id.c_str(), title.c_str());
        return json_reply(200, {{"ok", true}, {"id", id}});
    }

    support::FakeService& fake_;
    support::CupsdRig& cups_;
    const std::uint16_t vpcd_port_;
    std::mutex mutex_;
    std::unique_ptr<support::VirtualCard> card_;
    int jobs_ = 0;
    int messages_ = 0;
    Json last_job_ = nullptr;
    Json last_message_ = nullptr;
};

// The app's XDG base folders and a Downloads folder, under `home`; each variable's name and its folder. The
// user dirs file in its configuration folder names the Downloads folder (a fresh system may have none).
std::optional<std::vector<std::pair<std::string, std::string>>> make_demo_home(const std::string& home) {
    const std::vector<std::pair<std::string, std::string>> folders{{"XDG_CONFIG_HOME", home + "/config"},
                                                                   {"XDG_DATA_HOME", home + "/data"},
                                                                   {"XDG_STATE_HOME", home + "/state"},
                                                                   {"XDG_CACHE_HOME", home + "/cache"}};
    const std::string downloads = home + "/Downloads";
    std::error_code error;
    for (const auto& [name, folder] : folders)
        if (!std::filesystem::create_directory(folder, error)) return std::nullopt;
    if (!std::filesystem::create_directory(downloads, error)) return std::nullopt;
    if (!support::write_file(folders.front().second + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads + "\"\n"))
        return std::nullopt;
    return folders;
}

// Tells on standard error what the app sent to the service (not its long polls) and what the queue printed.
void watch(const support::FakeService& fake, const support::CupsdRig& cups, const std::atomic<bool>& stopping) {
    std::size_t seen = 0, printed = 0;
    while (!stopping) {
        const auto requests = fake.requests();
        for (; seen < requests.size(); ++seen) {
            const auto& r = requests[seen];
            if (r.path.rfind("/api/", 0) != 0 || r.path.ends_with("/next")) continue;
            std::fprintf(stderr, "demo: the app sent %s %s\n", r.method.c_str(), r.path.c_str());
        }
        const std::string out = cups.output(QUEUE);
        if (out.size() > printed) {
            std::fprintf(stderr, "demo: the queue %s printed %zu bytes: %s\n", QUEUE.c_str(), out.size() - printed,
                         out.substr(printed, 80).c_str());
            printed = out.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 8765, vpcd_port = support::free_reader_ports();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--vpcd-port" && i + 1 < argc) {
            vpcd_port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: demo_rig [--port N] [--vpcd-port N]\n");
            return 2;
        }
    }
    // Only sigwait below takes the stop signals: blocked before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const std::string page = support::read_file(std::string(DOVREL_SOURCE_DIR) + "/tests/support/demo_site.html");
    if (page.empty()) {
        std::fprintf(stderr, "demo_rig: cannot read the demo page from %s\n", DOVREL_SOURCE_DIR);
        return 1;
    }
    support::FakeService fake({.https = false, .port = port, .host = "127.0.0.1"});
    if (!fake.running()) {
        std::fprintf(stderr,
                     "demo_rig: cannot listen on 127.0.0.1:%u (taken? choose another port: "
                     "DOVREL_DEMO_PORT=<port> scripts/run --demo, or --port)\n",
                     port);
        return 1;
    }
    script_service(fake, page);

    support::PcscdRig pcscd(vpcd_port);
    if (auto started = pcscd.start(); !started) {
        std::fprintf(stderr, "demo_rig: pcscd: %s\n", started.error().c_str());
        return 1;
    }
    support::CupsdRig cups;
    if (auto started = cups.start(); !started) {
        std::fprintf(stderr, "demo_rig: cupsd: %s\n", started.error().c_str());
        return 1;
    }
    if (auto added = cups.add_queue(QUEUE); !added) {
        std::fprintf(stderr, "demo_rig: the queue: %s\n", added.error().c_str());
        return 1;
    }

    support::TempDir home;
    const auto app_folders = make_demo_home(home.path());
    if (!app_folders) {
        std::fprintf(stderr, "demo_rig: cannot make the demo home in %s\n", home.path().c_str());
        return 1;
    }

    Demo demo(fake, cups, vpcd_port);
    fake.set_control([&demo](const support::RecordedRequest& r) { return demo.control(r); });
    std::atomic<bool> stopping{false};
    std::thread watcher([&] { watch(fake, cups, stopping); });
    pthread_setname_np(watcher.native_handle(), "demo-watch");

    std::printf("PCSCLITE_CSOCK_NAME=%s\n", std::getenv("PCSCLITE_CSOCK_NAME"));
    std::printf("CUPS_SERVER=%s\n", cups.socket().c_str());
    for (const auto& [name, folder] : *app_folders) std::printf("%s=%s\n", name.c_str(), folder.c_str());
    std::printf("DEMO_QUEUE=%s\n", QUEUE.c_str());
    std::printf("DEMO_QUEUE_FILE=%s\n", cups.output_path(QUEUE).c_str());
    std::printf("ready %s/\n", fake.base_url().c_str());
    std::fflush(stdout);

    // The end of standard input (the script that started the rig is gone) stops it like a signal.
    std::thread([] {
        pthread_setname_np(pthread_self(), "demo-stdin");
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
        kill(getpid(), SIGTERM);
    }).detach();
    int signal = 0;
    sigwait(&stop_signals, &signal);

    fake.set_control(nullptr);
    demo.remove_card();
    stopping = true;
    watcher.join();
    fake.stop();
    cups.stop();
    pcscd.stop();
    return 0;
}
