// The print worker against the fake service on a virtual clock, with stand-in printers and print queue:
// the printer watch's schedule, the job taker's pauses and answers, the routing of one job, the payload
// decoder and the answered-job ring. The real printers and `lp` are in the integration and usb tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "support/fake_service.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"
#include "workstation/printing/payload.h"
#include "workstation/printing/worker.h"
#include "workstation/session.h"
#include "workstation/workstation.h"

namespace {

using namespace std::chrono_literals;
using support::FakeReply;
using workstation::api::PrintJob;
using workstation::printing::PrintError;
using workstation::printing::Route;
using workstation::printing::UsbPrinter;
namespace worker = workstation::printing::worker;
namespace payload = workstation::printing::payload;

const std::string PRINTERS = "/api/v1/workstations/me/printers";
// Registered with the fake without a query: a reply queued under this path also answers the poll,
// whose target carries "?wait=25".
const std::string NEXT = "/api/v1/workstations/me/print-jobs/next";

// The key is made of the vendor and product ids as four lower-case hex digits and then the serial
// number: 0x04B8, 0x0E15 and "X9" give "usb:04b8:0e15:X9". Manufacturer and product read "Exa" and
// "P1", so an expected label "EXA P1" can be told apart as coming from the device identifier.
UsbPrinter exa() {
    UsbPrinter p;
    p.key = "usb:04b8:0e15:X9";
    p.location = "0000abcd";
    p.serial = "X9";
    p.manufacturer = "Exa";
    p.product = "P1";
    p.vendor_id = 0x04B8;
    p.product_id = 0x0E15;
    return p;
}

// Printers and a print queue that do what the test says and remember what they were asked.
struct StandIns {
    // The callbacks run on a loop's thread and take this lock, as do the setters. Test bodies
    // touch the plain fields directly, at moments when Rig::settle() has seen the loops back in
    // their wait or before a loop is started.
    std::mutex mutex;
    std::vector<UsbPrinter> attached;
    std::optional<std::string> list_error;
    // An error set here stays in force for every later call until the test clears it.
    std::optional<PrintError> write_error, submit_error;
    // listings also counts the listings that fail, while listings_with_ids counts successful ones
    // that asked for identifiers, because it is raised after the error return.
    int listings = 0, listings_with_ids = 0;
    std::vector<std::string> calls;  // "write <key> <bytes>", "submit <queue> <bytes>"
    std::optional<std::string> bus;  // the bus state, when the devices tell one

    // The callbacks keep a pointer to this object, so it must outlive every Worker built from
    // them. In Rig that holds because the destructor joins the threads before the members go away.
    worker::Devices devices() {
        auto d = worker::Devices{
            [this](bool ids) -> common::Expected<std::vector<UsbPrinter>> {
                std::lock_guard lock(mutex);
                ++listings;
                if (list_error) return common::unexpected(*list_error);
                listings_with_ids += ids;
                // The identifiers are put on a copy, so a listing with them leaves no trace in
                // attached and a later listing without them really comes without.
                auto out = attached;
                // The identifier comes only with a listing that asks for it, and changes the label.
                for (auto& p : out) p.device_id = ids ? std::optional<std::string>("MFG:Exa Print;MDL:EXA P1;") : std::nullopt;
                return out;
            },
            [this](const UsbPrinter& p, std::span<const unsigned char> b) -> common::Expected<void, PrintError> {
                std::lock_guard lock(mutex);
                // Noted before the error is returned, so that a failed write shows in calls too;
                // the routing cases rely on this to see that USB was tried before the queue.
                calls.push_back("write " + p.key + " " + std::string(b.begin(), b.end()));
                if (write_error) return common::unexpected(*write_error);
                return {};
            },
            [this](const std::string& queue, std::span<const unsigned char> b) -> common::Expected<void, PrintError> {
                std::lock_guard lock(mutex);
                calls.push_back("submit " + queue + " " + std::string(b.begin(), b.end()));
                if (submit_error) return common::unexpected(*submit_error);
                return {};
            },
        };
        // Decided once, when the devices are built: a test that wants a bus state must set it
        // before Rig::run(). Without it bus_state stays unset, and the printer watch then lists on
        // every pass.
        if (bus) {
            d.bus_state = [this] {
                std::lock_guard lock(mutex);
                return *bus;
            };
        }
        return d;
    }
    // State and printers change under one lock, so a pass that reads the new bus state also lists
    // the new printers.
    void set_bus(std::string state, std::vector<UsbPrinter> printers) {
        std::lock_guard lock(mutex);
        bus = std::move(state);
        attached = std::move(printers);
    }
    // Leaves the bus state alone. Where one is set, the watch would see an unchanged bus and not
    // list the new printers; use set_bus() there.
    void set(std::vector<UsbPrinter> printers) {
        std::lock_guard lock(mutex);
        attached = std::move(printers);
    }
};

// One of the worker's loops on its own thread, against the fake service and a virtual clock.
struct Rig {
    support::FakeService fake;
    support::VirtualClock time;
    support::LogCapture log;
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
    std::shared_ptr<workstation::session::Session> session;
    // Shared with every Worker of this rig, so setting it once ends all loops.
    std::shared_ptr<workstation::Stop> stop = std::make_shared<workstation::Stop>();
    StandIns stand_ins;
    std::mutex events_mutex;
    std::vector<worker::PrintEvent> events;
    std::vector<std::thread> threads;
    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    // Guarded by ended_mutex and compared with threads.size() to tell that all loops have
    // returned.
    std::size_t ended = 0;  // loops that returned

    explicit Rig(std::optional<std::string> token = std::nullopt) {
        // Saved before the session is built and under the same base URL that its token entry uses,
        // so a rig given a token starts out paired. Without one a test pairs later through
        // session->adopt().
        if (token) (void)keychain->save(fake.base_url(), *token);
        auto api = workstation::api::Api::create(fake.base_url());
        EXPECT_TRUE(api) << api.error();
        session = std::make_shared<workstation::session::Session>(std::move(*api),
                                                                  workstation::token::Entry(keychain, fake.base_url()));
        // These defaults apply when a test has queued no reply: a report is accepted and a poll
        // finds no job. The fallback below covers the rest, such as the POST of a job's result.
        fake.set_default("PUT", PRINTERS, FakeReply{204});
        fake.set_default("GET", NEXT, FakeReply{204});
        fake.set_fallback(FakeReply::json(200, "{}"));
    }
    // The order matters: the stop must be set before the clock lets the sleepers go, or a loop
    // could start another pass, and join() would wait for a loop that does not end. Joining here,
    // in the body, keeps all members alive until the last loop has returned.
    ~Rig() {
        stop->set();
        time.release();
        for (auto& t : threads) t.join();
    }

    worker::Worker worker() {
        // Called on the loop's thread, hence the lock; events are kept in the order they are told.
        auto callback = std::make_shared<const worker::Callback>([this](worker::PrintEvent e) {
            std::lock_guard lock(events_mutex);
            events.push_back(std::move(e));
        });
        return worker::Worker{session, stop, callback, stand_ins.devices(), time.clock()};
    }
    void run(void (*loop)(const worker::Worker&)) {
        // The Worker is built on the test's thread while the lambda is made, then kept by the
        // thread for as long as the loop runs.
        threads.emplace_back([this, loop, w = worker()] {
            loop(w);
            std::lock_guard lock(ended_mutex);
            ++ended;
            ended_changed.notify_all();
        });
        // Waits until the new loop sleeps for the first time, so its whole first pass is over when
        // run() returns and tests can check its effects at once.
        settle();
    }
    // Sets the stop and waits (real time, bounded) until every loop has returned, while time stands still.
    bool stop_ends_every_loop() {
        // The clock is not released here: a loop that ends only when its time is up would leave
        // the wait to run out after 60 s and give false.
        stop->set();
        std::unique_lock lock(ended_mutex);
        return ended_changed.wait_for(lock, 60s, [&] { return ended == threads.size(); });
    }
    // Lets the loops run until they wait for time again.
    void settle() { ASSERT_TRUE(time.wait_asleep(threads.size())) << "a loop did not come back to its wait"; }
    // Moves the clock and returns when all loops sleep again, so what they did in response can be
    // checked without real delays. Loops must still be running: after a stop there would be too
    // few sleepers.
    void advance(std::chrono::nanoseconds d) {
        time.advance(d);
        settle();
    }
    std::vector<worker::PrintEvent> take_events() {
        std::lock_guard lock(events_mutex);
        // Leaves the list empty, so each call gives just the events told since the one before.
        return std::exchange(events, {});
    }
};

// An outcome or a decoded payload as text, to compare and to show.
std::string shown(const worker::Outcome& o) {
    // Reduces an outcome to its route's name or its error text. Comparisons made through this see
    // the text, not the kind of PrintError.
    return o ? std::string(workstation::printing::name(*o)) : "error: " + o.error().text();
}
// The prefixes keep an empty decoded payload ("bytes: ") apart from an error.
std::string shown(const common::Expected<std::string>& d) { return d ? "bytes: " + *d : "error: " + d.error(); }

worker::PrintEvent printers(std::vector<std::string> labels) { return worker::Printers{std::move(labels)}; }

// The labels of a printers report, and its token.
std::pair<std::string, std::vector<std::string>> report_of(const support::RecordedRequest& r) {
    // The labels keep the order of the report. A body that does not parse fails the test and gives
    // no labels; a missing token header gives an empty token.
    std::vector<std::string> labels;
    auto body = common::json::parse_strict(r.body);
    EXPECT_TRUE(body) << r.body;
    if (body) {
        for (const auto& d : (*body)["devices"]) labels.push_back(d["label"].get<std::string>());
    }
    return {r.header("X-Workstation-Token").value_or(""), labels};
}

TEST(PrinterWatch, ListsEveryPassAndReportsAfterChangesTokensAndTenMinutes) {
    Rig rig;
    rig.run(worker::watch_printers);
    // Not paired: the first listing (none attached) is told, nothing reaches the service.
    EXPECT_EQ(rig.take_events(), (std::vector{printers({})}));
    EXPECT_EQ(rig.stand_ins.listings_with_ids, 1);

    rig.stand_ins.set({exa()});
    rig.advance(3s);
    // The label comes from the device identifier of the second listing.
    EXPECT_EQ(rig.take_events(), (std::vector{printers({"EXA P1"})}));
    EXPECT_TRUE(rig.fake.take_requests().empty());
    EXPECT_TRUE(rig.log.wait_for("USB printers: 1", 20s));

    // Paired while the printer stays: reported within one pass, although nothing changed.
    ASSERT_TRUE(rig.session->adopt("tok-1"));
    rig.advance(3s);
    auto requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(report_of(requests[0]), (std::pair<std::string, std::vector<std::string>>{"tok-1", {"EXA P1"}}));
    EXPECT_TRUE(rig.take_events().empty());
    EXPECT_EQ(rig.stand_ins.listings_with_ids, 2);  // an unchanged set is not opened again

    // The same report is due again when 600 whole seconds have passed: at the 200th pass.
    for (int pass = 1; pass < 200; ++pass) rig.advance(3s);
    EXPECT_TRUE(rig.fake.take_requests().empty());
    rig.advance(3s);
    EXPECT_EQ(rig.fake.take_requests().size(), 1u);

    // Unplugged: told, and an empty report in the same pass.
    rig.stand_ins.set({});
    rig.advance(3s);
    EXPECT_EQ(rig.take_events(), (std::vector{printers({})}));
    requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"devices":[]})");

    // A new token: reported again.
    ASSERT_TRUE(rig.session->adopt("tok-2"));
    rig.advance(3s);
    requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(report_of(requests[0]).first, "tok-2");

    // A failed report is logged and tried again on every pass until it succeeds.
    rig.fake.enqueue("PUT", PRINTERS, FakeReply::json(500, "{}"));
    rig.fake.enqueue("PUT", PRINTERS, FakeReply::json(503, "{}"));
    rig.stand_ins.set({exa()});
    rig.advance(3s);
    rig.advance(3s);
    rig.advance(3s);
    rig.advance(3s);
    EXPECT_EQ(rig.take_events(), (std::vector{printers({"EXA P1"})}));
    EXPECT_EQ(rig.fake.take_requests().size(), 3u);
    // The text stops at "50" so that it matches both HTTP 500 and HTTP 503.
    EXPECT_EQ(rig.log.count("reporting printers failed: HTTP 50"), 2u);

    // A listing that fails keeps the printers as they were: nothing told, nothing reported.
    rig.stand_ins.list_error = "LIBUSB_ERROR_IO";
    rig.advance(3s);
    EXPECT_TRUE(rig.log.wait_for("listing USB printers failed: LIBUSB_ERROR_IO", 20s));
    EXPECT_TRUE(rig.take_events().empty());
    EXPECT_TRUE(rig.fake.take_requests().empty());
}

TEST(PrinterWatch, ListsAgainOnlyWhenTheBusChangesAndStillReports) {
    Rig rig;
    rig.stand_ins.bus = "usb1 1 1\n";
    rig.run(worker::watch_printers);
    EXPECT_EQ(rig.take_events(), (std::vector{printers({})}));
    // Taken after the first pass, so the check below holds however many listings that pass needed.
    const int first = rig.stand_ins.listings;

    // The same bus: no listing, but a report falls due as on every pass.
    ASSERT_TRUE(rig.session->adopt("tok-1"));
    rig.advance(3s);
    rig.advance(3s);
    EXPECT_EQ(rig.stand_ins.listings, first);
    EXPECT_EQ(rig.fake.take_requests().size(), 1u);

    // A printer plugged in changes the bus: listed, identified, told and reported in that pass.
    rig.stand_ins.set_bus("1-4 1 5\nusb1 1 1\n", {exa()});
    rig.advance(3s);
    EXPECT_EQ(rig.take_events(), (std::vector{printers({"EXA P1"})}));
    auto requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(report_of(requests[0]).second, std::vector<std::string>{"EXA P1"});

    // A listing that fails is tried again on the next pass, though the bus stays the same.
    rig.stand_ins.list_error = "LIBUSB_ERROR_IO";
    // The same printer under a changed bus line: the change alone calls for a listing, and that
    // listing fails.
    rig.stand_ins.set_bus("1-4 1 6\nusb1 1 1\n", {exa()});
    rig.advance(3s);
    rig.stand_ins.list_error.reset();
    // Counted after the failed listing. The next pass must add to it although the bus text is the
    // same, which shows that a bus state counts as dealt with only once a listing of it has
    // succeeded.
    const int before = rig.stand_ins.listings;
    rig.advance(3s);
    EXPECT_GT(rig.stand_ins.listings, before);
    EXPECT_EQ(rig.log.count("listing USB printers failed: LIBUSB_ERROR_IO"), 1u);
}

TEST(PrintWorker, LoopsWakeOnlyWhenAPassIsDueAndEndAtOnceWhenStopped) {
    Rig rig;
    rig.run(worker::watch_printers);
    rig.run(worker::take_jobs);  // not paired: it waits 5 s between looks at the token
    const int listed = rig.stand_ins.listings;
    // One sleep for each loop so far: the watch is due at 3 s and the job taker at 5 s.
    const std::size_t slept = rig.time.sleeps();
    EXPECT_EQ(slept, 2u);

    // Between passes neither loop wakes up.
    rig.advance(1s);
    rig.advance(1s);
    EXPECT_EQ(rig.time.sleeps(), slept);
    EXPECT_EQ(rig.stand_ins.listings, listed);
    // Now at 3 s: the watch makes its pass and sleeps again, while the job taker sleeps on. Two
    // more seconds reach 5 s, where the job taker looks for a token; the watch is not due again
    // before 6 s.
    rig.advance(1s);
    EXPECT_EQ(rig.time.sleeps(), slept + 1);
    EXPECT_GT(rig.stand_ins.listings, listed);
    rig.advance(2s);
    EXPECT_EQ(rig.time.sleeps(), slept + 2);

    // The stop ends both waits without time moving on.
    EXPECT_TRUE(rig.stop_ends_every_loop());
}

TEST(JobTaker, WaitsForATokenAndPausesAfterRefusedPolls) {
    Rig rig;
    rig.run(worker::take_jobs);
    rig.advance(5s);
    rig.advance(5s);
    EXPECT_TRUE(rig.fake.requests().empty());

    // Queued before the token is adopted, so the first two polls get the 403 and the 500 in this
    // order, and later ones the default 204.
    rig.fake.enqueue("GET", NEXT, FakeReply::json(403, R"({"detail":"forbidden"})"));
    rig.fake.enqueue("GET", NEXT, FakeReply::json(500, "{}"));
    ASSERT_TRUE(rig.session->adopt("tok-1"));
    rig.advance(5s);
    ASSERT_EQ(rig.fake.requests().size(), 1u);
    EXPECT_EQ(rig.fake.requests()[0].target, NEXT + "?wait=25");
    EXPECT_EQ(rig.log.count("print job poll failed: HTTP 403 forbidden"), 1u);

    // 403: the next poll comes 600 s later; any other error: 5 s later.
    rig.advance(599s);
    EXPECT_EQ(rig.fake.requests().size(), 1u);
    rig.advance(1s);
    EXPECT_EQ(rig.fake.requests().size(), 2u);
    rig.advance(4900ms);
    EXPECT_EQ(rig.fake.requests().size(), 2u);
    rig.advance(100ms);
    EXPECT_EQ(rig.fake.requests().size(), 3u);
    // No job: asked again, but never more than once a second.
    rig.advance(1s);
    EXPECT_EQ(rig.fake.requests().size(), 4u);
    // The 403 and the 500; a 204 is no failure and logs none.
    EXPECT_EQ(rig.log.count("print job poll failed"), 2u);
}

std::string job_json(const std::string& id, const std::string& bytes, std::optional<std::string> key = std::nullopt,
                     std::optional<std::string> queue = std::nullopt) {
    common::json::Json j{{"id", id}, {"payload", common::base64::encode(bytes)}};
    // A missing key or queue is sent as an explicit null, not left out.
    j["device_key"] = key ? common::json::Json(*key) : common::json::Json(nullptr);
    j["queue_name"] = queue ? common::json::Json(*queue) : common::json::Json(nullptr);
    return common::json::dump(j);
}

// Reads the requests without taking them, so the counts in a test grow from its start.
std::vector<support::RecordedRequest> results(const support::FakeService& fake) {
    std::vector<support::RecordedRequest> out;
    for (auto& r : fake.requests()) {
        if (r.method == "POST") out.push_back(r);
    }
    return out;
}

TEST(JobTaker, AnswersAreTriedFiveTimesWhileTheServiceMayRecover) {
    Rig rig("tok-1");
    // The space and the slash must be escaped in the path, as %20 and %2F; a bare slash would
    // split the id into two path segments.
    const std::string id = "job 1/a";
    const std::string result = "/api/v1/workstations/me/print-jobs/job%201%2Fa/result";
    rig.fake.enqueue("GET", NEXT, FakeReply::json(200, job_json(id, "x")));
    rig.fake.set_default("POST", result, FakeReply::json(503, "{}"));
    rig.run(worker::take_jobs);

    // The job names neither printer nor queue, so it fails without any printing, and the first
    // answer is already sent when run() returns.
    ASSERT_EQ(results(rig.fake).size(), 1u);
    EXPECT_EQ(results(rig.fake)[0].target, result);
    EXPECT_EQ(results(rig.fake)[0].body, R"({"error":"no printer and no queue to print to","status":"failed"})");
    size_t sent = 1;
    // The delay doubles after each failed try, 30 s in all for tries two to five. Each is checked
    // 1 ms before it is due and again when it is due.
    for (auto delay : {2s, 4s, 8s, 16s}) {
        rig.advance(delay - 1ms);
        EXPECT_EQ(results(rig.fake).size(), sent);
        rig.advance(1ms);
        EXPECT_EQ(results(rig.fake).size(), ++sent);
    }
    rig.advance(60s);
    EXPECT_EQ(results(rig.fake).size(), 5u);
    // Four tries announce another one; the fifth gives up with a different line.
    EXPECT_EQ(rig.log.count("answering the print job failed (HTTP 503); again"), 4u);
    EXPECT_EQ(rig.log.count("answering the print job failed: HTTP 503"), 1u);

    // An answer the service refuses for good is not tried again.
    rig.fake.set_default("POST", "/api/v1/workstations/me/print-jobs/job%202/result", FakeReply::json(404, "{}"));
    rig.fake.enqueue("GET", NEXT, FakeReply::json(200, job_json("job 2", "x")));
    rig.advance(1s);
    rig.advance(60s);
    // The five answers for the first job and a single one for this job: the 404 ends it although
    // 60 s pass.
    EXPECT_EQ(results(rig.fake).size(), 6u);
    EXPECT_EQ(rig.log.count("answering the print job failed: HTTP 404"), 1u);
}

TEST(JobTaker, AJobHandedOutAgainGetsTheOutcomeItHad) {
    Rig rig("tok-1");
    rig.stand_ins.set({exa()});
    // Makes the queue job fail, so that a remembered failure is covered as well as a remembered
    // success.
    rig.stand_ins.submit_error = PrintError::other("lp: queue gone");
    const auto hand_out = [&](const std::string& json) { rig.fake.enqueue("GET", NEXT, FakeReply::json(200, json)); };
    // Each job is handed out twice in a row. After a job the loop polls again without a pause, so
    // all four are answered within run().
    hand_out(job_json("f", "A", std::nullopt, "q"));
    hand_out(job_json("f", "A", std::nullopt, "q"));
    hand_out(job_json("u", "B", exa().key));
    hand_out(job_json("u", "B", exa().key));
    rig.run(worker::take_jobs);

    // One call for each id: the second time, the outcome comes from memory, and a job that failed
    // is not tried again either.
    EXPECT_EQ(rig.stand_ins.calls, (std::vector<std::string>{"submit q A", "write usb:04b8:0e15:X9 B"}));
    const std::string failed = R"({"error":"lp: queue gone","status":"failed"})";
    const std::string printed = R"({"status":"printed"})";
    auto answers = results(rig.fake);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].body, failed);
    EXPECT_EQ(answers[1].body, failed);
    EXPECT_EQ(answers[2].body, printed);
    EXPECT_EQ(answers[3].body, printed);
    // Printing is not repeated but telling is: each hand-out gives its own event, and its own
    // outcome line in the log.
    EXPECT_EQ(rig.take_events(), (std::vector<worker::PrintEvent>{
                                     worker::Failed{"lp: queue gone"}, worker::Failed{"lp: queue gone"},
                                     worker::Printed{Route::Usb}, worker::Printed{Route::Usb}}));
    EXPECT_EQ(rig.log.count("print job seen before: answered, not printed again"), 2u);
    EXPECT_EQ(rig.log.count("print job printed (Usb)"), 2u);
    EXPECT_EQ(rig.log.count("print job failed: lp: queue gone"), 2u);

    // A payload that is not strict base64 fails before any printing.
    hand_out(R"({"id":"p","payload":"QQ=","device_key":null,"queue_name":"q"})");
    rig.advance(1s);
    ASSERT_EQ(results(rig.fake).size(), 5u);
    EXPECT_EQ(results(rig.fake)[4].body, R"({"error":"payload: Invalid padding","status":"failed"})");
    EXPECT_EQ(rig.stand_ins.calls.size(), 2u);
}

TEST(AnsweredJobs, KeepsTheLastSixtyFour) {
    worker::AnsweredJobs ring;
    for (int i = 0; i < 64; ++i) ring.add("job" + std::to_string(i), Route::Usb);
    // 64 jobs fit without loss; the 65th pushes out job0, the oldest, and job1 stays. find() gives
    // null for an id that is not held.
    ASSERT_NE(ring.find("job0"), nullptr);
    ring.add("job64", common::unexpected(PrintError::not_connected()));
    EXPECT_EQ(ring.size(), 64u);
    EXPECT_EQ(ring.find("job0"), nullptr);
    ASSERT_NE(ring.find("job1"), nullptr);
    EXPECT_EQ(shown(*ring.find("job1")), "Usb");
    EXPECT_EQ(shown(*ring.find("job64")), "error: printer not connected");
}

TEST(PrintOneJob, RoutesByDeviceKeyThenQueue) {
    struct Case {
        const char* what;
        std::optional<std::string> key, queue;
        std::optional<std::string> list_error;
        std::optional<PrintError> write_error, submit_error;
        worker::Outcome outcome;
        std::vector<std::string> calls;
        const char* log = nullptr;  // a line that must be logged
    };
    // Attached ahead of the wanted printer, so a job that merely took the first one in the list
    // would write to the wrong key.
    UsbPrinter other = exa();
    other.key = "usb:1234:5678";
    const std::string key = exa().key;
    const auto err = [](std::string text) { return common::unexpected(PrintError::other(std::move(text))); };
    // A job with a key goes to USB first and falls back to its queue when the printer is absent or
    // the write fails. With no queue the USB or listing error is the outcome. When both ways fail,
    // the two texts are joined: "access denied: Resource busy" and "lp: nope" become "access
    // denied: Resource busy; queue: lp: nope".
    const std::vector<Case> cases{
        {"neither key nor queue", {}, {}, {}, {}, {}, common::unexpected(PrintError::no_target()), {}},
        {"a blank queue is none", {}, " \t", {}, {}, {}, common::unexpected(PrintError::no_target()), {}},
        {"queue, trimmed", {}, " q1 ", {}, {}, {}, Route::Queue, {"submit q1 data"}},
        {"queue fails", {}, "q1", {}, {}, PrintError::other("lp: nope"), err("lp: nope"), {"submit q1 data"}},
        {"key of the second printer", key, {}, {}, {}, {}, Route::Usb, {"write " + key + " data"}},
        {"key compared untrimmed", key + " ", {}, {}, {}, {}, common::unexpected(PrintError::not_connected()), {}},
        {"key not attached, queue", "usb:0000:0000", "q1", {}, {}, {}, Route::Queue, {"submit q1 data"},
         "direct USB print failed (printer not connected); trying the queue"},
        {"listing fails", key, {}, "LIBUSB_ERROR_NO_MEM", {}, {}, err("LIBUSB_ERROR_NO_MEM"), {}},
        {"both fail: one text, USB first", key, "q1", {}, PrintError::access_denied("Resource busy"),
         PrintError::other("lp: nope"), err("access denied: Resource busy; queue: lp: nope"),
         {"write " + key + " data", "submit q1 data"}},
    };
    for (const auto& c : cases) {
        support::LogCapture log;
        // New for each case, so calls holds this case's calls alone.
        StandIns s;
        s.attached = {other, exa()};
        s.list_error = c.list_error;
        s.write_error = c.write_error;
        s.submit_error = c.submit_error;
        const std::string data = "data";
        // The payload is left empty: worker::print() gets the decoded bytes as its own argument.
        PrintJob job{"j", "", c.key, c.queue};
        auto outcome = worker::print(s.devices(), job,
                                     std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
        EXPECT_EQ(shown(outcome), shown(c.outcome)) << c.what;
        EXPECT_EQ(s.calls, c.calls) << c.what;
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1u) << c.what;
        }
    }
}

TEST(PrintPayload, StrictBase64WithItsFourErrors) {
    struct Case {
        std::string text;
        common::Expected<std::string> decoded;
    };
    const auto bad = [](const char* text) { return common::unexpected(std::string(text)); };
    // Symbols are named by their decimal byte value and offset from 0, so "=" is 61. A last symbol
    // must leave its unused bits zero: in "QR==" R stands for 17, binary 010001, of which one byte
    // needs just the first two bits, and the rest, 0001, is not zero. "QUJDQ" leaves one symbol
    // over, whose 6 bits cannot make a byte.
    const std::vector<Case> cases{
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"AP8A/+7d", std::string("\x00\xff\x00\xff\xee\xdd", 6)},
        {"QU JD", bad("Invalid symbol 32, offset 2.")},
        {"QUJD\n", bad("Invalid symbol 10, offset 4.")},
        {"Q!JDQUJD\n", bad("Invalid symbol 10, offset 8.")},  // a stray last byte is named first
        {"QUJD-UJD", bad("Invalid symbol 45, offset 4.")},
        {"QQ==QUJD", bad("Invalid symbol 61, offset 2.")},
        {"QUJDQ", bad("Invalid input length: 5")},
        {"QUJDQ===", bad("Invalid symbol 61, offset 5.")},
        {"=", bad("Invalid symbol 61, offset 0.")},
        {"QQ=A", bad("Invalid symbol 61, offset 2.")},
        {"QQ", bad("Invalid padding")},
        {"QQ=", bad("Invalid padding")},
        {"QUI", bad("Invalid padding")},
        {"QR==", bad("Invalid last symbol 82, offset 1.")},
        {"QUJ=", bad("Invalid last symbol 74, offset 2.")},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(payload::decode(c.text)), shown(c.decoded)) << c.text;
}

TEST(PrintEvents, ReachTheStatusTheTrayAndThePages) {
    testing::FakeApp app;
    std::vector<std::string> pages;
    std::vector<workstation::Status> tray;
    workstation::Options options;
    options.keychain = std::make_shared<platform::keychain::MemoryStore>();
    // The outlets record what they are given, the tray the whole status and the pages its JSON, so
    // both can be compared event by event.
    options.outlets.tray = [&](shell::App&, const workstation::Status& s) { tray.push_back(s); };
    options.outlets.pages = [&](shell::App&, const workstation::Status& s) { pages.push_back(s.serialize()); };
    auto ws = workstation::Workstation::create("http://127.0.0.1:9", true, options);
    ASSERT_TRUE(ws) << ws.error();
    // Events are handed in directly on this thread; no worker loop is needed to produce them.
    const auto on = [&](worker::PrintEvent e) { workstation::Workstation::on_print_event(*ws, app, std::move(e)); };

    on(worker::Printers{{"EXA P1", "Maker Combo 2"}});
    const std::string json =
        R"({"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":["EXA P1","Maker Combo 2"]})";
    EXPECT_EQ(pages, std::vector<std::string>{json});
    EXPECT_EQ((*ws)->status().serialize(), json);

    // An outcome changes only the event line: the tray shows it, the pages hear of it with the same JSON.
    on(worker::Failed{"printer not connected"});
    on(worker::Printed{Route::Queue});
    EXPECT_EQ(pages, (std::vector<std::string>{json, json, json}));
    // Must hold before the elements are used below: tray[0] belongs to the printers event, tray[1]
    // to the failure and tray[2] to the success.
    ASSERT_EQ(tray.size(), 3u);
    const std::string failed = *tray[1].last, printed = *tray[2].last;
    // The first five characters are left out of the comparison; all that follows them must match.
    EXPECT_EQ(failed.substr(5), ": printing failed (printer not connected)");
    EXPECT_EQ(printed.substr(5), ": printed");
    // The status keeps the line of the latest outcome, the same text the tray was given.
    EXPECT_EQ((*ws)->status().last, printed);

    // An empty list replaces the two labels instead of being ignored, and the pages are told a
    // fourth time.
    on(worker::Printers{{}});
    EXPECT_EQ((*ws)->status().printers, std::vector<std::string>{});
    EXPECT_EQ(pages.size(), 4u);
}

}  // namespace
