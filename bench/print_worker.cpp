// Print job to paper: the time from the fake service handing out a job (its reply, made beforehand, queued
// on its long poll) to the job's bytes landing in a private cupsd's raw queue, beside `lp` alone submitting
// the same bytes to the same queue (the floor), for 4 KiB and 4 MiB. Then the CPU time of the idle worker (paired, no jobs, one
// emulated USB printer attached) over 30 s. Runs itself under umockdev-wrapper for the emulated printer.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/usb/emulated_bus.h"
#include "support/cupsd_rig.h"
#include "support/fake_service.h"
#include "support/job_taker_rig.h"
#include "support/temp_env.h"
#include "workstation/printing/worker.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace worker = workstation::printing::worker;

const std::string QUEUE = "bench";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// `lp` alone: started with the job in a file as its standard input; until the bytes are in the queue's file.
double lp_alone(support::CupsdRig& cups, const std::string& job_file, std::size_t expected) {
    const auto t0 = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, job_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string a[] = {"/usr/bin/lp", "-d", QUEUE, "-o", "raw", "-t", "Dovrel attest"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(), a[6].data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!cups.wait_output(QUEUE, expected, 60s)) return -1;
    return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    // umockdev_in_mock_environment() tells only once a testbed exists: look for the preload instead.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev")) {
        // The emulated printer needs umockdev's library preloaded from the program's start.
        execlp("umockdev-wrapper", "umockdev-wrapper", argv[0], nullptr);
        std::perror("umockdev-wrapper");
        return 1;
    }
    support::CupsdRig cups;
    if (auto started = cups.start(); !started) {
        std::fprintf(stderr, "cupsd: %s\n", started.error().c_str());
        return 1;
    }
    if (auto added = cups.add_queue(QUEUE); !added) {
        std::fprintf(stderr, "queue: %s\n", added.error().c_str());
        return 1;
    }
    usb_rig::EmulatedBus bus;
    bus.add(usb_rig::plain_printer());

    struct Size {
        const char* name;
        std::size_t bytes;
        int rounds;
    };
    std::printf("print job to queue output (medians; target: overhead < 50 ms)\n");
    std::size_t landed = 0;
    for (const Size size : {Size{"4 KiB", 4096, 20}, Size{"4 MiB", 4u << 20, 8}}) {
        std::string job(size.bytes, '\0');
        for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 131 + (i >> 9));
        support::TempDir dir;
        const std::string job_file = dir / "job";
        support::write_file(job_file, job);

        // The floor and the worker take turns, so a busy machine slows both alike.
        std::vector<double> floor, through_worker;
        support::JobTakerRig rig;
        rig.start();
        std::this_thread::sleep_for(300ms);  // the first long poll is waiting
        for (int i = 0; i < size.rounds; ++i) {
            landed += job.size();
            if (const double t = lp_alone(cups, job_file, landed); t >= 0) floor.push_back(t);

            landed += job.size();
            // The service's reply is made before the clock starts: encoding it is the service's work.
            std::string reply = support::JobTakerRig::job_json("bench-" + std::to_string(landed), job, std::nullopt, QUEUE);
            const auto t0 = Clock::now();
            rig.hand_out_json(std::move(reply));
            if (!cups.wait_output(QUEUE, landed, 60s)) break;
            through_worker.push_back(ms(Clock::now() - t0));
            rig.answer(static_cast<std::size_t>(i) + 1);  // answered before the next one
        }
        const double f = median(floor), w = median(through_worker);
        std::printf("  %-6s lp alone (floor): %8.1f ms   handed out -> in the queue: %8.1f ms   overhead: %7.1f ms\n",
                    size.name, f, w, w - f);
    }

    // The idle worker: paired, no jobs (the long poll held 25 s), one printer attached, 30 s.
    support::FakeService fake;
    support::FakeReply no_job{204};
    no_job.hold = true;
    no_job.delay = 25s;
    fake.set_default("GET", support::JobTakerRig::NEXT, no_job);
    fake.set_fallback(support::FakeReply{204});
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    (void)keychain->save(fake.base_url(), "bench-token");
    auto session = std::make_shared<workstation::session::Session>(
        std::move(*workstation::api::Api::create(fake.base_url())), workstation::token::Entry(keychain, fake.base_url()));
    auto stop = std::make_shared<workstation::Stop>();
    std::atomic<int> attached{-1};
    const worker::Worker w{session, stop, std::make_shared<const worker::Callback>([&](worker::PrintEvent e) {
                               if (auto* p = std::get_if<worker::Printers>(&e)) attached = static_cast<int>(p->labels.size());
                           })};
    std::thread watch([w] { worker::watch_printers(w); });
    std::thread jobs([w] { worker::take_jobs(w); });
    std::this_thread::sleep_for(1s);  // past the first listing and report

    const auto cpu = [](std::thread& t) {
        clockid_t id{};
        pthread_getcpuclockid(t.native_handle(), &id);
        timespec ts{};
        clock_gettime(id, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    };
    const double a = cpu(watch) + cpu(jobs);
    std::this_thread::sleep_for(30s);
    const double idle_ms = cpu(watch) + cpu(jobs) - a;
    stop->set();
    fake.stop();
    watch.join();
    jobs.join();
    std::printf("idle worker CPU over 30 s (%d printer attached): %.2f ms = %.4f %% of a core (target < 0.2 %%)\n",
                attached.load(), idle_ms, idle_ms / 300.0);
    return 0;
}
