// The blocking client of the service's HTTP API under "/api/v1", shared by the workstation, the print
// worker and the notifications service. It never logs: requests carry tokens, codes and access tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/expected.h"
#include "common/json.h"
#include "platform/proxy.h"
#include "workstation/belpic.h"
#include "workstation/printing/printer.h"

namespace workstation::api {

// The one error of every request. Without status no usable answer came (no connection, a time-out, a
// reply that could not be read or decoded); with one, the service refused the request.
struct ApiError {
    std::string message;               // the transfer's description, or "HTTP 404 Not Found"
    std::optional<std::string> code;   // the error reply's "detail" text
    std::optional<std::uint16_t> status;
    // Refused before anything was sent (a header value that cannot be sent): no status either, but sending
    // the same request again cannot help.
    bool unsendable = false;

    static ApiError network(std::string message);
    static ApiError not_sent(std::string message);
    // From an error reply: its status and, when the body is an object with a string "detail", that code.
    static ApiError from_reply(std::uint16_t status, std::string_view body);

    // No answer (unless the request could not be sent), 408, 429 or 5xx: the same request may succeed later.
    bool retryable() const;
    // "no answer: {message}", "HTTP {status}" or "HTTP {status} {code}".
    std::string text() const;
};

// The standard reason phrase of an HTTP status, "<unknown status code>" for others.
std::string_view reason_phrase(std::uint16_t status);

// Keeps the ASCII letters (upper-cased) and digits of a typed pairing code, in order; drops the rest.
std::string pairing_code(std::string_view typed);

// This workstation as the service knows it.
struct WorkstationSelf {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> scopes;
};

// The reply of pairing. `token` is a secret.
struct Paired {
    std::string token;
    WorkstationSelf workstation;
};

// The reply of a chip-read post: "already_read" or another value meaning recorded.
struct ChipReadOut {
    std::string status;
    std::string read_at;
    bool card_expired = false;
};

struct PrintJob {
    std::string id;
    std::string payload;  // standard base64
    std::optional<std::string> device_key;
    std::optional<std::string> queue_name;
};

struct DesktopPush {
    std::string id;
    std::string title;
    std::string body;
    std::string body_without_name;
    std::string path;
};

struct DesktopPushBatch {
    std::vector<DesktopPush> messages;
    std::uint32_t unread = 0;
};

// Reads a reply record from a whole success body: an object (unknown members skipped whatever their value,
// a member of the record given twice refused, strict types) or an array of the fields in their order. The error text is
// for tests only; requests turn any failure into a network error.
template <class Record>
common::Expected<Record> decode(std::string_view body);
template <> common::Expected<WorkstationSelf> decode<WorkstationSelf>(std::string_view body);
template <> common::Expected<Paired> decode<Paired>(std::string_view body);
template <> common::Expected<ChipReadOut> decode<ChipReadOut>(std::string_view body);
template <> common::Expected<PrintJob> decode<PrintJob>(std::string_view body);
template <> common::Expected<DesktopPush> decode<DesktopPush>(std::string_view body);
template <> common::Expected<DesktopPushBatch> decode<DesktopPushBatch>(std::string_view body);

// Request bodies: compact JSON, keys in byte order.
std::string pairing_body(std::string_view code, const std::optional<std::string>& computer_name);
std::string signed_in_body(const std::optional<std::string>& access_token);
// Each file in standard base64; an absent optional file is null, an empty one "".
std::string chip_read_body(const belpic::ChipFiles& files);
// "devices": each printer's JSON object with its "label".
std::string printers_body(const std::vector<printing::UsbPrinter>& printers);
// "printed", or "failed" with the first 300 characters of the error text.
std::string print_job_result_body(const std::optional<std::string>& error);

template <class T>
using Result = common::Expected<T, ApiError>;

// Every request blocks its thread for at most its time-out (10 s to connect, 30 s in all unless stated).
// Copies share one client; it may be used from several threads at once.
class Api {
public:
    // A client for `base` (trailing "/" removed); an explicit proxy for every request when `proxy` is not
    // blank, else the proxies that `resolver` names for each request's address, tried in turn (the
    // desktop's, as the pages have them); a lookup that fails is no answer. Server certificates are always
    // verified and redirects never followed. The error is the HTTP client's text. `connect_timeout` bounds
    // setting up a connection (TCP, TLS, a proxy's tunnel).
    static common::Expected<Api> create(std::string_view base, const std::optional<std::string>& proxy = std::nullopt,
                                        std::chrono::milliseconds connect_timeout = std::chrono::seconds(10),
                                        platform::proxy::Resolver resolver = platform::proxy::system());

    const std::string& base() const { return base_; }

    // POST /workstations/pair, no token.
    Result<Paired> pair(std::string_view code, const std::optional<std::string>& computer_name) const;
    // GET /workstations/me
    Result<WorkstationSelf> me(const std::string& token) const;
    // DELETE /workstations/me
    Result<void> unpair(const std::string& token) const;
    // PUT /workstations/me/signed-in, with the member's access token or null when nobody is signed in.
    Result<void> report_signed_in(const std::string& token, const std::optional<std::string>& access_token) const;
    // POST /card-reads/chip
    Result<ChipReadOut> post_chip_read(const std::string& token, const belpic::ChipFiles& files) const;
    // POST /workstations/me/chip-unreadable
    Result<void> report_chip_unreadable(const std::string& token) const;
    // PUT /workstations/me/printers
    Result<void> report_printers(const std::string& token, const std::vector<printing::UsbPrinter>& printers) const;
    // GET /workstations/me/print-jobs/next?wait={wait}, time-out wait + 15 s; 204 gives no job.
    Result<std::optional<PrintJob>> next_print_job(const std::string& token, std::uint64_t wait_seconds) const;
    // POST /workstations/me/print-jobs/{id}/result; the id is sent as one path segment.
    Result<void> print_job_result(const std::string& token, std::string_view job_id,
                                  const std::optional<std::string>& error) const;
    // GET /comms/desktop-devices/me/next?wait={wait}, time-out wait + 15 s.
    Result<DesktopPushBatch> next_pushes(const std::string& device_token, std::uint64_t wait_seconds) const;
    // DELETE /comms/desktop-devices/me
    Result<void> deregister_desktop_device(const std::string& device_token) const;

    struct Client;  // the HTTP client: a pool of libcurl handles with their open connections

private:
    Api(std::string base, std::shared_ptr<Client> client) : base_(std::move(base)), client_(std::move(client)) {}

    std::string base_;
    std::shared_ptr<Client> client_;
};

// Installs the TLS library's process-wide set-up once per process; every Api::create calls it.
void init_tls();

}  // namespace workstation::api

template <>
struct fmt::formatter<workstation::api::ApiError> : fmt::formatter<std::string> {
    template <class Context>
    auto format(const workstation::api::ApiError& e, Context& ctx) const {
        return fmt::formatter<std::string>::format(e.text(), ctx);
    }
};
