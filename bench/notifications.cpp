// Pushed message to system notification: the time from a loopback stand-in of the service answering the
// long poll (a batch of one message) to the notification reaching a recording notification server on the
// session bus, median of 50, beside the time one notify_notification_show call takes to reach the same
// server (the floor). Then the CPU time of the process while idle over 30 s: registered, the poll open.
// Run inside a D-Bus session: dbus-run-session -- build/bench/bench_notifications
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "notifications/notifications.h"
#include "platform/keychain.h"
#include "shell/notifier_gtk.h"
#include "support/fake_shell.h"
#include "support/notification_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ROUNDS = 50;
constexpr auto IDLE = 30s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A shell whose notices go to the real libnotify notifier.
class NotifyingApp : public testing::FakeApp {
public:
    common::Status show_notice(const shell::Notice& notice) override { return notifier.show(notice); }
    void forget_notices() override { notifier.forget_all(); }
    shell::GtkNotifier notifier{"Dovrel"};
};

// The push endpoint: each poll waits until the bench releases one message (or 25 s pass: an empty batch);
// the moment of each answer is noted just before it goes out.
struct PushEndpoint {
    std::mutex mutex;
    std::condition_variable cv;
    int released = 0, served = 0;
    std::vector<Clock::time_point> answered;
    bool stopping = false;

    void serve(const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        nlohmann::json batch = {{"messages", nlohmann::json::array()}, {"unread", served}};
        if (cv.wait_for(lock, 25s, [&] { return stopping || released > served; }) && !stopping) {
            ++served;
            batch = {{"messages", {{{"id", std::to_string(served)}, {"title", "Afspraak"}, {"body", "Jan om 10u"},
                                    {"body_without_name", "Een patiënt om 10u"}, {"path", "/agenda"}}}},
                     {"unread", served}};
            answered.push_back(Clock::now());
        }
        res.set_content(batch.dump(), "application/json");
    }
};

}  // namespace

int main() {
    support::NotificationServer server;
    if (!server.running()) {
        std::fprintf(stderr, "no session bus or the notification name is taken: run under dbus-run-session\n");
        return 1;
    }

    // The floor: one notify_notification_show reaching the server.
    std::vector<double> floor;
    {
        shell::GtkNotifier notifier("Dovrel");
        for (int i = 0; i < ROUNDS; ++i) {
            const auto before = Clock::now();
            if (!notifier.show(shell::Notice{i + 1, "Afspraak", "Jan om 10u"})) return 1;
            server.wait_for(static_cast<size_t>(i + 1));
            floor.push_back(ms(server.received().back().at - before));
        }
    }
    const size_t base = server.received().size();

    PushEndpoint endpoint;
    httplib::Server http;
    http.Get("/api/v1/comms/desktop-devices/me/next",
             [&](const httplib::Request& req, httplib::Response& res) { endpoint.serve(req, res); });
    const int port = http.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { http.listen_after_bind(); });

    NotifyingApp app;
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    (void)keychain->save("http://127.0.0.1:" + std::to_string(port) + " notifications",
                         notifications::Registration{"bench-token", "p-1", "nl"}.to_json());
    notifications::Options options;
    options.keychain = keychain;
    auto made = notifications::Notifications::create("http://127.0.0.1:" + std::to_string(port), options);
    if (!made) return 1;
    auto service = *made;
    notifications::Notifications::start(service, app);

    std::vector<double> latency;
    for (int i = 0; i < ROUNDS; ++i) {
        {
            std::lock_guard lock(endpoint.mutex);
            ++endpoint.released;
            endpoint.cv.notify_all();
        }
        if (!server.wait_for(base + i + 1, 10s)) {
            std::fprintf(stderr, "notification %d did not arrive\n", i + 1);
            return 1;
        }
        std::lock_guard lock(endpoint.mutex);
        latency.push_back(ms(server.received()[base + i].at - endpoint.answered[i]));
    }
    const double floor_ms = median(floor);
    const double latency_ms = median(latency);
    std::printf("pushed message to notification on the bus: median %.2f ms over %d (floor: notify_notification_show "
                "%.2f ms; target: under floor + 20 ms = %.2f ms) %s\n",
                latency_ms, ROUNDS, floor_ms, floor_ms + 20, latency_ms < floor_ms + 20 ? "ok" : "OVER");

    // Idle: registered, the long poll held open by the endpoint.
    std::this_thread::sleep_for(2s);
    const double cpu_before = cpu_seconds();
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(IDLE);
    const double share = 100.0 * (cpu_seconds() - cpu_before) /
                         std::chrono::duration<double>(Clock::now() - idle_from).count();
    std::printf("idle, registered with the poll open: %.3f %% of a core over %lld s, whole bench process "
                "(target: under 0.2 %%) %s\n",
                share, static_cast<long long>(IDLE.count()), share < 0.2 ? "ok" : "OVER");

    {
        std::lock_guard lock(endpoint.mutex);
        endpoint.stopping = true;
        endpoint.cv.notify_all();
    }
    service->stop();
    http.stop();
    serving.join();
    return 0;
}
