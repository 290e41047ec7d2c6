// The print worker: two threads for the life of the process. The printer watch lists the USB printers
// every 3 s, tells the workstation their labels when the set changes and reports them to the service
// (after a change, a change of token, and at least every 10 minutes). The job taker asks the service for
// the next print job by long poll, prints it over USB or through a print queue, tells the workstation
// the outcome and answers the service. Without a workstation token neither talks to the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "workstation/api.h"
#include "workstation/clock.h"
#include "workstation/printing/printer.h"
#include "workstation/session.h"

namespace workstation::printing::worker {

// The labels of the printers now attached, in the listing's order.
struct Printers {
    std::vector<std::string> labels;
    bool operator==(const Printers&) const = default;
};
// A job was printed by this route.
struct Printed {
    Route route;
    bool operator==(const Printed&) const = default;
};
// A job failed with this text.
struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
};
using PrintEvent = std::variant<Printers, Printed, Failed>;
// Called from both threads, one event at a time per thread.
using Callback = std::function<void(PrintEvent)>;

// What became of one job.
using Outcome = common::Expected<Route, PrintError>;

inline constexpr std::chrono::seconds LISTING_PERIOD{3};
inline constexpr std::chrono::seconds REPORT_PERIOD{600};
inline constexpr std::uint64_t POLL_WAIT_SECONDS = 25;
inline constexpr std::chrono::seconds POLL_PAUSE{5};         // after a failed poll, and while not paired
inline constexpr std::chrono::seconds FORBIDDEN_PAUSE{600};  // after a poll answered 403
// Polls that bring no job are at least this far apart, so a service that answers at once is not hammered.
inline constexpr std::chrono::seconds EMPTY_POLL_SPACING{1};
inline constexpr int ANSWER_ATTEMPTS = 5;
inline constexpr std::size_t ANSWERED_KEPT = 64;

// The printers and the print queue as the worker reaches them; tests put stand-ins here.
struct Devices {
    std::function<common::Expected<std::vector<UsbPrinter>>(bool device_ids)> list;
    std::function<common::Expected<void, PrintError>(const UsbPrinter&, std::span<const unsigned char>)> write;
    std::function<common::Expected<void, PrintError>(const std::string& queue, std::span<const unsigned char>)> submit;
    // What the bus shows of its devices, cheaply: while it stays the same the printer watch does not list
    // again. Unset: it lists every time.
    std::function<std::string()> bus_state;

    // libusb (usb_linux) and `lp`.
    static Devices system();
};

// What both threads share.
struct Worker {
    std::shared_ptr<session::Session> session;
    std::shared_ptr<const Stop> stop;
    std::shared_ptr<const Callback> callback;
    Devices devices = Devices::system();
    Clock clock = Clock::system();
};

// Starts the printer watch, then the job taker, each on a thread of its own that is never joined. A
// thread that cannot start is logged; the other still runs.
void start(Worker worker);

// The two loops, run on the calling thread until the stop is found set; their waits end when it is set.
void watch_printers(const Worker& worker);
void take_jobs(const Worker& worker);

// Prints decoded bytes for `job`: on the USB printer its device key names (the queue, when it names one,
// is the fall-back), else through its queue.
Outcome print(const Devices& devices, const api::PrintJob& job, std::span<const unsigned char> bytes);

// The outcomes of the last jobs handled, oldest first: a job handed out again is answered as it went the
// first time, without printing it again.
class AnsweredJobs {
public:
    // The outcome recorded for `id`, or null.
    const Outcome* find(std::string_view id) const;
    // Records a newly handled job, dropping the oldest beyond ANSWERED_KEPT.
    void add(std::string id, Outcome outcome);
    std::size_t size() const { return jobs_.size(); }

private:
    std::deque<std::pair<std::string, Outcome>> jobs_;
};

}  // namespace workstation::printing::worker
