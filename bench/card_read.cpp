// Card read to service: the time from a card's insertion in a virtual reader (a private pcscd with
// vsmartcard-vpcd and our card emulator) to the fake service receiving its chip files, beside the chip I/O
// alone over the same reader (connect, transaction, the six files, disconnect: the floor). The insertion
// time is split at the moment the watcher's status-change wait reports the card, since pcscd notices a
// virtual card only at its own poll of the reader. Then the CPU time of the idle watcher over 10 s.
// `bench_card_read --first-answer-closed`: the desktop's proxy resolver answers a proxy that is down, then
// a direct connection, as a company PAC script does when its first proxy is down.
#include <gio/gio.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/fake_shell.h"
#include "support/loopback_proxy.h"
#include "support/pcscd_rig.h"
#include "support/sample_card.h"
#include "support/virtual_card.h"
#include "workstation/workstation.h"
#include "workstation/watcher.h"

namespace {

namespace watcher = workstation::watcher;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t PORT = 36963;  // away from the tests' readers
constexpr int ROUNDS = 10;
const std::string CHIP = "/api/v1/card-reads/chip";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// pcsc-lite, noting when a status-change wait reports a card.
class TimedPcsc : public watcher::Pcsc {
public:
    explicit TimedPcsc(watcher::Pcsc& inner) : inner_(inner) {}
    std::atomic<int64_t> detected{0};  // steady-clock nanoseconds of the last wait that saw a card

    watcher::Code establish(Context& c) override { return inner_.establish(c); }
    watcher::Code release(Context c) override { return inner_.release(c); }
    watcher::Code list_readers(Context c, std::vector<std::string>& n) override { return inner_.list_readers(c, n); }
    watcher::Code get_status_change(Context c, uint32_t t, std::vector<watcher::ReaderState>& s) override {
        const watcher::Code rv = inner_.get_status_change(c, t, s);
        const auto now = Clock::now().time_since_epoch().count();
        if (rv == 0)
            for (const auto& r : s)
                if ((r.event & watcher::SCARD_STATE_PRESENT) && !(r.current & watcher::SCARD_STATE_PRESENT))
                    detected.store(now);
        return rv;
    }
    watcher::Code connect(Context c, const std::string& r, Card& h, watcher::Protocol& p) override {
        return inner_.connect(c, r, h, p);
    }
    watcher::Code reconnect(Card h, watcher::Protocol& p) override { return inner_.reconnect(h, p); }
    watcher::Code disconnect(Card h, watcher::Disposition d) override { return inner_.disconnect(h, d); }
    watcher::Code begin_transaction(Card h) override { return inner_.begin_transaction(h); }
    watcher::Code end_transaction(Card h, watcher::Disposition d) override { return inner_.end_transaction(h, d); }
    watcher::Code transmit(Card h, watcher::Protocol p, const watcher::Bytes& c, watcher::Bytes& r) override {
        return inner_.transmit(h, p, c, r);
    }

private:
    watcher::Pcsc& inner_;
};

// GIO's default proxy resolver for this process when registered: every address gets a loopback port where
// nothing listens, then "direct://".
struct ClosedFirstResolver {
    GObject parent;
};
struct ClosedFirstResolverClass {
    GObjectClass parent_class;
};

std::string closed_first;

gchar** closed_first_lookup(GProxyResolver*, const gchar*, GCancellable*, GError**) {
    gchar** answers = g_new0(gchar*, 3);
    answers[0] = g_strdup(closed_first.c_str());
    answers[1] = g_strdup("direct://");
    return answers;
}
void closed_first_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                               GAsyncReadyCallback done, gpointer data) {
    g_autoptr(GTask) task = g_task_new(resolver, cancellable, done, data);
    g_task_return_pointer(task, closed_first_lookup(resolver, uri, cancellable, nullptr),
                          reinterpret_cast<GDestroyNotify>(g_strfreev));
}
gchar** closed_first_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}
void closed_first_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->is_supported = [](GProxyResolver*) -> gboolean { return TRUE; };
    iface->lookup = closed_first_lookup;
    iface->lookup_async = closed_first_lookup_async;
    iface->lookup_finish = closed_first_lookup_finish;
}
G_DEFINE_TYPE_WITH_CODE(ClosedFirstResolver, closed_first_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, closed_first_resolver_iface_init))
void closed_first_resolver_init(ClosedFirstResolver*) {}
void closed_first_resolver_class_init(ClosedFirstResolverClass*) {}

// Makes the resolver above GIO's default, before anything asks for the default.
void answer_closed_first() {
    closed_first = "http://127.0.0.1:" + std::to_string(support::closed_port());
    g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, closed_first_resolver_get_type(),
                                   "dovrel-bench-closed-first", 1000);
    g_setenv("GIO_USE_PROXY_RESOLVER", "dovrel-bench-closed-first", TRUE);
}

size_t posts(const support::FakeService& fake) {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == CHIP;
    return n;
}

// The chip I/O alone: what a read costs over this reader with nothing around it.
double floor_ms() {
    auto card = support::VirtualCard::insert(support::CardEmulator::eid(support::sample_eid_files()), PORT);
    if (!card) {
        std::fprintf(stderr, "no card: %s\n", card.error().c_str());
        return -1;
    }
    watcher::Pcsc& pcsc = watcher::system_pcsc();
    watcher::Pcsc::Context context = 0;
    if (pcsc.establish(context) != 0) return -1;
    // Wait until pcscd has seen the card.
    std::vector<watcher::ReaderState> states{{support::VIRTUAL_READER_0}};
    for (int i = 0; i < 50; ++i) {
        pcsc.get_status_change(context, 100, states);
        if (states[0].event & watcher::SCARD_STATE_PRESENT) break;
        states[0].current = states[0].event;
    }
    std::vector<double> times;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto t0 = Clock::now();
        watcher::Pcsc::Card handle = 0;
        watcher::Protocol protocol{};
        if (pcsc.connect(context, support::VIRTUAL_READER_0, handle, protocol) != 0) return -1;
        pcsc.begin_transaction(handle);
        watcher::PcscTransport channel(pcsc, handle, protocol);
        auto read = workstation::belpic::read_chip(channel);
        pcsc.end_transaction(handle, watcher::Disposition::Leave);
        pcsc.disconnect(handle, watcher::Disposition::Leave);
        times.push_back(ms(Clock::now() - t0));
        if (!read) std::fprintf(stderr, "floor read failed: %s\n", read.error().message().c_str());
    }
    pcsc.release(context);
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    const bool first_answer_closed = argc > 1 && std::strcmp(argv[1], "--first-answer-closed") == 0;
    if (first_answer_closed) {
        answer_closed_first();
        std::printf("proxy resolver: %s\n", G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()));
    }
    support::PcscdRig rig(PORT);
    if (auto started = rig.start(); !started) {
        std::fprintf(stderr, "pcscd: %s\n", started.error().c_str());
        return 1;
    }
    const double floor = floor_ms();

    support::FakeService fake;
    fake.set_default("POST", CHIP,
                     support::FakeReply::json(201, R"({"status":"recorded","read_at":"t","card_expired":false})"));
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    (void)keychain->save(fake.base_url(), "bench-token");
    workstation::Options options;
    options.keychain = keychain;
    auto ws = *workstation::Workstation::create(fake.base_url(), true, options);
    testing::FakeApp app;

    TimedPcsc pcsc(watcher::system_pcsc());
    std::atomic<bool> stop{false};
    std::thread watching([&] {
        watcher::watch_with(
            pcsc, stop, [&](watcher::WatchEvent e) { workstation::Workstation::on_watch_event(ws, app, std::move(e)); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    });
    std::this_thread::sleep_for(1500ms);  // readers listed

    std::vector<double> total, detect, after_detect;
    for (int i = 0; i < ROUNDS; ++i) {
        const size_t before = posts(fake);
        const auto t0 = Clock::now();
        auto card = support::VirtualCard::insert(support::CardEmulator::eid(support::sample_eid_files()), PORT);
        if (!card) break;
        while (posts(fake) == before && Clock::now() - t0 < 10s) std::this_thread::sleep_for(200us);
        const auto received = Clock::now();
        const auto seen = Clock::time_point(Clock::duration(pcsc.detected.load()));
        total.push_back(ms(received - t0));
        detect.push_back(ms(seen - t0));
        after_detect.push_back(ms(received - seen));
        (*card)->remove();
        std::this_thread::sleep_for(1200ms);  // the removal is seen before the next insertion
    }

    // The idle watcher: two readers, no card, 10 s.
    clockid_t cpu_clock{};
    pthread_getcpuclockid(watching.native_handle(), &cpu_clock);
    timespec a{}, b{};
    clock_gettime(cpu_clock, &a);
    std::this_thread::sleep_for(10s);
    clock_gettime(cpu_clock, &b);
    const double idle_cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;

    stop = true;
    watching.join();
    rig.stop();

    std::printf("card read to service (%d rounds, medians)%s\n", static_cast<int>(total.size()),
                first_answer_closed ? ", through a proxy list whose first answer is closed" : "");
    std::printf("  chip I/O alone over the virtual reader (floor):   %8.1f ms\n", floor);
    std::printf("  insertion -> service received the read:           %8.1f ms\n", median(total));
    std::printf("    of which insertion -> pcscd reports the card:   %8.1f ms  (pcscd's own poll of the reader)\n",
                median(detect));
    std::printf("    of which card reported -> service received:     %8.1f ms\n", median(after_detect));
    std::printf("  overhead beyond the floor, from the card reported: %7.1f ms  (target < 100 ms)\n",
                median(after_detect) - floor);
    std::printf("idle watcher CPU over 10 s: %.2f ms = %.3f %% of a core (target < 1 %%)\n", idle_cpu_ms,
                idle_cpu_ms / 100.0);
    return 0;
}
