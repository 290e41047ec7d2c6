/*
 * Runs two detached loops until the stop flag is set: one watches the USB bus and reports its
 * printers to the service, the other takes print jobs and answers them. Both ask the session for
 * its token on each round; without one the watcher still lists, while the job loop waits. A job
 * passes from the poll to handle(), which decodes it, prints it through print(), remembers the
 * outcome, tells the callback and then answers the service. Printers and queues are reached only
 * through the functions in Devices.
 */
#include "workstation/printing/worker.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/logging.h"
#include "platform/thread_name.h"
#include "workstation/printing/lp.h"
#include "workstation/printing/payload.h"
#include "workstation/printing/usb_linux.h"

namespace workstation::printing::worker {
namespace {

using std::chrono::seconds;
namespace logging = platform::logging;

bool stopped(const Worker& w) { return w.stop->is_set(); }
void pause(const Worker& w, std::chrono::nanoseconds d) { wait(w.clock, *w.stop, d); }
void tell(const Worker& w, PrintEvent event) { (*w.callback)(std::move(event)); }

// Nobody joins the thread, so body must own what it uses and let no exception out, which would end
// the process. When the thread cannot start, that is logged and the caller goes on.
void start_thread(const char* what, std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        logging::info("the {} cannot start: {}", what, e.what());
    }
}

// One successful report: when, and with which token.
struct Report {
    std::chrono::steady_clock::time_point at;
    std::string token;
};

void report_if_due(const Worker& w, const std::vector<UsbPrinter>& printers, std::optional<Report>& last) {
    const std::optional<std::string> token = w.session->token();
    if (!token) return;
    // Due on the first call, after a token change, or once REPORT_PERIOD has passed in whole
    // seconds. The watcher clears last to force a report when the printers change.
    const bool due = !last || last->token != *token ||
                     std::chrono::duration_cast<seconds>(w.clock.now() - last->at) >= REPORT_PERIOD;
    if (!due) return;
    auto sent = w.session->api.report_printers(*token, printers);
    if (sent) {
        // Set only on success, so a failed report stays due and is tried again on the next round.
        last = Report{w.clock.now(), *token};
    } else {
        logging::info("reporting printers failed: {}", sent.error());
    }
}

// Answers the service, trying again after an error that may pass (at most ANSWER_ATTEMPTS attempts).
void answer(const Worker& w, const std::string& token, const std::string& id, const Outcome& outcome) {
    // The pause after failed attempt n is DELAYS[n - 1]: 2 s after the first, 4 s after the
    // second. The last attempt has none, hence one entry fewer than attempts.
    static constexpr seconds DELAYS[ANSWER_ATTEMPTS - 1] = {seconds(2), seconds(4), seconds(8), seconds(16)};
    // No error text means the job was printed, by either route.
    const std::optional<std::string> error = outcome ? std::nullopt : std::optional(outcome.error().text());
    for (int attempt = 1;; ++attempt) {
        auto sent = w.session->api.print_job_result(token, id, error);
        if (sent) return;
        if (sent.error().retryable() && attempt < ANSWER_ATTEMPTS) {
            logging::info("answering the print job failed ({}); again", sent.error());
            pause(w, DELAYS[attempt - 1]);
            continue;
        }
        logging::info("answering the print job failed: {}", sent.error());
        return;
    }
}

void handle(const Worker& w, const api::PrintJob& job, const std::string& token, AnsweredJobs& answered) {
    Outcome outcome = Route::Usb;
    // A job can come again when its answer did not get through. Its outcome is copied from memory
    // and answered once more, failures included, so one id is not printed twice while it is
    // remembered.
    if (const Outcome* seen = answered.find(job.id)) {
        logging::info("print job seen before: answered, not printed again");
        outcome = *seen;
    } else {
        auto bytes = payload::decode(job.payload);
        if (bytes) {
            outcome = print(w.devices, job,
                            std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
        } else {
            outcome = common::unexpected(PrintError::other("payload: " + bytes.error()));
        }
        // Stored before answering, so the outcome is known even if every attempt to answer fails.
        // A payload that cannot be decoded is stored too.
        answered.add(job.id, outcome);
    }
    if (outcome) {
        logging::info("print job printed ({})", name(*outcome));
        tell(w, Printed{*outcome});
    } else {
        logging::info("print job failed: {}", outcome.error().text());
        tell(w, Failed{outcome.error().text()});
    }
    answer(w, token, job.id, outcome);
}

}  // namespace

Devices Devices::system() {
    return Devices{
        [](bool device_ids) { return usb_linux::list(device_ids); },
        [](const UsbPrinter& printer, std::span<const unsigned char> bytes) { return usb_linux::write(printer, bytes); },
        [](const std::string& queue, std::span<const unsigned char> bytes) { return lp::submit(queue, bytes); },
        [] { return usb_linux::bus_state(); },
    };
}

// Each thread captures its own copy of the worker, since the parameter is gone once this returns.
// What its pointers refer to is still shared and must outlive both loops.
void start(Worker worker) {
    start_thread("printer watch", [worker] {
        platform::name_this_thread("print-watch");
        watch_printers(worker);
    });
    start_thread("print job taker", [worker] {
        platform::name_this_thread("print-jobs");
        take_jobs(worker);
    });
}

void watch_printers(const Worker& w) {
    std::optional<std::vector<std::string>> last_locations;  // none before the first listing
    std::vector<UsbPrinter> current;
    std::optional<Report> last_report;
    std::optional<std::string> listed_at;  // the bus state of the last good listing
    while (!stopped(w)) {
        // Taken before the listing: a device plugged in while the listing runs makes the next
        // state differ from the stored one, and the bus is listed again.
        std::optional<std::string> state;
        // Without a bus_state function the state stays none and every round lists.
        if (w.devices.bus_state) state = w.devices.bus_state();
        if (state && listed_at && *state == *listed_at) {
            // An unchanged bus still needs this call, for a new token or an elapsed period.
            report_if_due(w, current, last_report);
            pause(w, LISTING_PERIOD);
            continue;
        }
        auto listed = w.devices.list(false);
        // A failed listing forgets the state, so the next round lists again even if the bus has
        // not changed.
        listed_at = listed ? state : std::nullopt;
        if (!listed) {
            logging::info("listing USB printers failed: {}", listed.error());
        } else if (auto now_at = locations(*listed); !last_locations || *last_locations != now_at) {
            // Only a changed set of printers is worth opening each of them for its device identifier.
            auto identified = w.devices.list(true);
            // If the second listing fails, the first one serves, without device identifiers.
            current = identified ? std::move(*identified) : std::move(*listed);
            logging::info("USB printers: {}", current.size());
            tell(w, Printers{labels(current)});
            last_locations = std::move(now_at);
            // Makes the new set of printers due at once.
            last_report.reset();
        }
        report_if_due(w, current, last_report);
        pause(w, LISTING_PERIOD);
    }
}

void take_jobs(const Worker& w) {
    // Lives as long as the loop, so repeated jobs are recognised across polls and token changes.
    AnsweredJobs answered;
    while (!stopped(w)) {
        const std::optional<std::string> token = w.session->token();
        if (!token) {
            pause(w, POLL_PAUSE);
            continue;
        }
        const auto asked = w.clock.now();
        auto next = w.session->api.next_print_job(*token, POLL_WAIT_SECONDS);
        if (!next) {
            logging::info("print job poll failed: {}", next.error());
            pause(w, next.error().status == 403 ? FORBIDDEN_PAUSE : POLL_PAUSE);
            continue;
        }
        if (!*next) {
            // Spaces out polls that come back empty early. After a poll longer than
            // EMPTY_POLL_SPACING the difference is zero or negative.
            pause(w, EMPTY_POLL_SPACING - (w.clock.now() - asked));
            continue;
        }
        // No pause follows a job, so waiting jobs are taken one after the other. The answer uses
        // the token the job was fetched with.
        handle(w, **next, *token, answered);
    }
}

Outcome print(const Devices& devices, const api::PrintJob& job, std::span<const unsigned char> bytes) {
    // A queue name of blanks only counts as no queue.
    const std::string queue = job.queue_name ? std::string(common::text::trim(*job.queue_name)) : std::string();
    const auto through_queue = [&]() -> common::Expected<void, PrintError> { return devices.submit(queue, bytes); };

    // A job without a device key goes to its queue and never touches USB.
    if (!job.device_key) {
        if (queue.empty()) return common::unexpected(PrintError::no_target());
        if (auto queued = through_queue(); !queued) return common::unexpected(queued.error());
        return Route::Queue;
    }

    PrintError usb_error;
    // Identifiers are asked for because the job's key may carry a serial found only there.
    auto listed = devices.list(true);
    if (!listed) {
        usb_error = PrintError::other(listed.error());
    } else {
        auto printer = std::find_if(listed->begin(), listed->end(),
                                    [&](const UsbPrinter& p) { return p.key == *job.device_key; });
        if (printer == listed->end()) {
            usb_error = PrintError::not_connected();
        } else if (auto written = devices.write(*printer, bytes); written) {
            return Route::Usb;
        } else {
            usb_error = written.error();
        }
    }
    // Without a queue the USB error is the result and keeps its kind; with one, any USB failure
    // leads to the queue.
    if (queue.empty()) return common::unexpected(usb_error);
    logging::info("direct USB print failed ({}); trying the queue", usb_error.text());
    auto queued = through_queue();
    if (queued) return Route::Queue;
    // Both texts are joined, USB first, and the kind becomes Other.
    return common::unexpected(PrintError::other(fmt::format("{}; queue: {}", usb_error.text(), queued.error().text())));
}

// The pointer stays valid until add() drops that entry; null means the id is unknown.
const Outcome* AnsweredJobs::find(std::string_view id) const {
    for (const auto& [job, outcome] : jobs_) {
        if (job == id) return &outcome;
    }
    return nullptr;
}

// Does not look for duplicates, so find() must come first. Beyond ANSWERED_KEPT entries the oldest
// goes, and its id counts as new again.
void AnsweredJobs::add(std::string id, Outcome outcome) {
    jobs_.emplace_back(std::move(id), std::move(outcome));
    if (jobs_.size() > ANSWERED_KEPT) jobs_.pop_front();
}

}  // namespace workstation::printing::worker
