// The print worker's job taker on a thread of its own against the fake service, printing with the real
// printers and `lp` unless told otherwise. Jobs are handed out through the fake's long poll, so one is
// taken as soon as it is queued; the answers sent back and the events told can be waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "workstation/printing/worker.h"

namespace support {

class JobTakerRig {
public:
    static constexpr const char* NEXT = "/api/v1/workstations/me/print-jobs/next";

    // The session holds `token` (none: not paired).
    explicit JobTakerRig(std::optional<std::string> token = std::string("tok-1"));
    ~JobTakerRig();  // sets the stop flag, ends the held poll and joins the loop
    JobTakerRig(const JobTakerRig&) = delete;
    JobTakerRig& operator=(const JobTakerRig&) = delete;

    void start(workstation::printing::worker::Devices devices = workstation::printing::worker::Devices::system());

    // Queues a job for the next poll; the payload is the standard base64 of `bytes`.
    void hand_out(const std::string& id, const std::string& bytes, std::optional<std::string> device_key,
                  std::optional<std::string> queue);
    // Queues a job given as the service's JSON.
    void hand_out_json(std::string json);
    // The service's JSON of a job: the payload is the standard base64 of `bytes`.
    static std::string job_json(const std::string& id, const std::string& bytes, std::optional<std::string> device_key,
                                std::optional<std::string> queue);
    // The body of the `n`-th answer (from 1) once it arrived; none after `timeout`.
    std::optional<std::string> answer(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::vector<RecordedRequest> answers() const;
    std::vector<workstation::printing::worker::PrintEvent> events() const;

    FakeService fake;
    std::shared_ptr<workstation::session::Session> session;

private:
    std::shared_ptr<workstation::Stop> stop_ = std::make_shared<workstation::Stop>();
    mutable std::mutex mutex_;
    std::vector<workstation::printing::worker::PrintEvent> events_;
    std::thread thread_;
};

}  // namespace support
