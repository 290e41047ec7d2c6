/*
 * Runs the worker's job loop on a background thread against a fake service, so a test can queue
 * jobs and look at what comes back. The constructor prepares the session and the fake's standing
 * replies, `start` launches the loop, and the `hand_out` calls feed its poll. Results are read
 * from the requests the fake recorded, while events arrive through a callback on the worker's
 * thread and are guarded by `mutex_`.
 */
#include "support/job_taker_rig.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json.h"
#include "platform/keychain.h"
#include "support/eventually.h"

namespace support {

namespace worker = workstation::printing::worker;

JobTakerRig::JobTakerRig(std::optional<std::string> token) {
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    // The token is saved under the same base URL that the session's entry is given below; the two
    // must match for it to be found.
    if (token) (void)keychain->save(fake.base_url(), *token);
    auto api = workstation::api::Api::create(fake.base_url());
    if (!api) ADD_FAILURE() << api.error();
    session = std::make_shared<workstation::session::Session>(std::move(*api),
                                                              workstation::token::Entry(keychain, fake.base_url()));
    FakeReply no_job{204};
    no_job.hold = true;
    no_job.delay = std::chrono::seconds(2);
    // With no job queued, a poll gets this held 204, which keeps the loop from asking in a tight
    // circle.
    fake.set_default("GET", NEXT, no_job);
    fake.set_fallback(FakeReply::json(200, "{}"));
}

JobTakerRig::~JobTakerRig() {
    // The flag is set before the fake stops, so the loop sees it once its poll ends. Joining comes
    // last, as the callback uses this object's members until then.
    stop_->set();
    fake.stop();
    if (thread_.joinable()) thread_.join();
}

void JobTakerRig::start(worker::Devices devices) {
    auto callback = std::make_shared<const worker::Callback>([this](worker::PrintEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    });
    // Call `start` once per rig: assigning over a thread that is still joinable ends the program.
    thread_ = std::thread([w = worker::Worker{session, stop_, callback, std::move(devices)}] { worker::take_jobs(w); });
}

std::string JobTakerRig::job_json(const std::string& id, const std::string& bytes, std::optional<std::string> device_key,
                                  std::optional<std::string> queue) {
    common::json::Json j{{"id", id}, {"payload", common::base64::encode(bytes)}};
    // A missing key or queue is sent as an explicit null, not left out.
    j["device_key"] = device_key ? common::json::Json(*device_key) : common::json::Json(nullptr);
    j["queue_name"] = queue ? common::json::Json(*queue) : common::json::Json(nullptr);
    return common::json::dump(j);
}

void JobTakerRig::hand_out(const std::string& id, const std::string& bytes, std::optional<std::string> device_key,
                           std::optional<std::string> queue) {
    hand_out_json(job_json(id, bytes, std::move(device_key), std::move(queue)));
}

void JobTakerRig::hand_out_json(std::string json) {
    fake.enqueue("GET", NEXT, FakeReply::json(200, std::move(json)));
}

std::vector<RecordedRequest> JobTakerRig::answers() const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake.requests()) {
        if (r.method == "POST" && r.path.size() > 7 && r.path.compare(r.path.size() - 7, 7, "/result") == 0)
            out.push_back(std::move(r));
    }
    return out;
}

// `n` must be at least 1, as the answer is read at index `n - 1`.
std::optional<std::string> JobTakerRig::answer(std::size_t n, std::chrono::milliseconds timeout) const {
    std::optional<std::string> body;
    wait_until([&] {
        if (auto all = answers(); all.size() >= n) body = all[n - 1].body;
        return body.has_value();
    }, timeout, std::chrono::milliseconds(10));
    return body;
}

std::vector<worker::PrintEvent> JobTakerRig::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace support
