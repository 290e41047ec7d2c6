#include "workstation/api.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

#include <curl/curl.h>

#include "common/base64.h"
#include "common/url.h"
#include "common/text.h"
#include "common/config.h"

namespace workstation::api {

using common::json::Json;

// ---------------------------------------------------------------------------------------------- errors

ApiError ApiError::network(std::string message) { return ApiError{std::move(message), std::nullopt, std::nullopt}; }

ApiError ApiError::not_sent(std::string message) {
    ApiError e = network(std::move(message));
    e.unsendable = true;
    return e;
}

ApiError ApiError::from_reply(std::uint16_t status, std::string_view body) {
    ApiError e;
    e.status = status;
    e.message = fmt::format("HTTP {} {}", status, reason_phrase(status));
    // The body is read as plain JSON here (the last of doubled keys wins); anything else gives no code.
    if (auto value = common::json::parse_lenient(body); value && value->is_object()) {
        auto detail = value->find("detail");
        if (detail != value->end() && detail->is_string()) e.code = detail->get<std::string>();
    }
    return e;
}

bool ApiError::retryable() const {
    if (!status) return !unsendable;
    return *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

std::string ApiError::text() const {
    if (!status) return "no answer: " + message;
    if (!code) return fmt::format("HTTP {}", *status);
    return fmt::format("HTTP {} {}", *status, *code);
}

std::string_view reason_phrase(std::uint16_t status) {
    static constexpr std::pair<std::uint16_t, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) return phrase;
    }
    return "<unknown status code>";
}

std::string pairing_code(std::string_view typed) {
    std::string code;
    for (char c : typed) {
        if (c >= 'a' && c <= 'z') {
            code += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            code += c;
        }
    }
    return code;
}

// -------------------------------------------------------------------------------------- reply records

namespace {

// A decoding failure inside this file; decode<> turns it into an error value.
struct Refused {
    std::string why;
};

// The fields of one record, by position: from an object by key (missing: nullptr), or from an array of
// exactly as many elements.
template <std::size_t N>
std::array<const Json*, N> fields(const Json& value, const std::array<const char*, N>& names) {
    std::array<const Json*, N> out{};
    if (value.is_array()) {
        if (value.size() != N) throw Refused{fmt::format("expected {} elements, got {}", N, value.size())};
        for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
        return out;
    }
    if (!value.is_object()) throw Refused{"expected an object or an array"};
    for (std::size_t i = 0; i < N; ++i) {
        auto it = value.find(names[i]);
        if (it == value.end()) continue;
        // Given twice, or a number beyond the range of a double.
        if (it->is_discarded()) throw Refused{fmt::format("unreadable field {}", names[i])};
        out[i] = &*it;
    }
    return out;
}

const Json& required(const Json* v, const char* name) {
    if (!v) throw Refused{fmt::format("missing field {}", name)};
    return *v;
}

std::string text(const Json* v, const char* name) {
    const Json& j = required(v, name);
    if (!j.is_string()) throw Refused{fmt::format("{} is not a string", name)};
    return j.get<std::string>();
}

std::optional<std::string> optional_text(const Json* v, const char* name) {
    if (!v || v->is_null()) return std::nullopt;
    return text(v, name);
}

bool flag(const Json* v, const char* name) {
    const Json& j = required(v, name);
    if (!j.is_boolean()) throw Refused{fmt::format("{} is not a boolean", name)};
    return j.get<bool>();
}

std::uint32_t count(const Json* v, const char* name) {
    const Json& j = required(v, name);
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw Refused{fmt::format("{} is not a 32-bit count", name)};
    }
    return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}

const Json& list(const Json* v, const char* name) {
    const Json& j = required(v, name);
    if (!j.is_array()) throw Refused{fmt::format("{} is not a list", name)};
    return j;
}

WorkstationSelf workstation_self(const Json& value) {
    auto f = fields(value, std::array{"id", "name", "scopes"});
    WorkstationSelf out{text(f[0], "id"), optional_text(f[1], "name"), {}};
    for (const Json& scope : list(f[2], "scopes")) out.scopes.push_back(text(&scope, "scopes"));
    return out;
}

Paired paired(const Json& value) {
    auto f = fields(value, std::array{"token", "workstation"});
    return Paired{text(f[0], "token"), workstation_self(required(f[1], "workstation"))};
}

ChipReadOut chip_read_out(const Json& value) {
    auto f = fields(value, std::array{"status", "read_at", "card_expired"});
    return ChipReadOut{text(f[0], "status"), text(f[1], "read_at"), flag(f[2], "card_expired")};
}

// The payload (megabytes of base64) is moved out of the value, which is the reader's own and dropped after.
PrintJob print_job(Json& value) {
    auto f = fields(value, std::array{"id", "payload", "device_key", "queue_name"});
    PrintJob job{text(f[0], "id"), {}, {}, {}};
    if (!required(f[1], "payload").is_string()) throw Refused{"payload is not a string"};
    job.payload = std::move(const_cast<Json*>(f[1])->get_ref<std::string&>());
    job.device_key = optional_text(f[2], "device_key");
    job.queue_name = optional_text(f[3], "queue_name");
    return job;
}

DesktopPush desktop_push(const Json& value) {
    auto f = fields(value, std::array{"id", "title", "body", "body_without_name", "path"});
    return DesktopPush{text(f[0], "id"), text(f[1], "title"), text(f[2], "body"),
                       text(f[3], "body_without_name"), text(f[4], "path")};
}

DesktopPushBatch desktop_push_batch(const Json& value) {
    auto f = fields(value, std::array{"messages", "unread"});
    DesktopPushBatch out;
    for (const Json& m : list(f[0], "messages")) out.messages.push_back(desktop_push(m));
    out.unread = count(f[1], "unread");
    return out;
}

template <class Record, class Value>
common::Expected<Record> decode_with(std::string_view body, Record (*read)(Value&)) {
    auto value = common::json::parse_marking_duplicates(body);
    if (!value) return common::unexpected(value.error());
    try {
        return read(*value);
    } catch (const Refused& r) {
        return common::unexpected(r.why);
    } catch (const std::exception& e) {
        return common::unexpected(std::string(e.what()));
    }
}

}  // namespace

template <>
common::Expected<WorkstationSelf> decode<WorkstationSelf>(std::string_view body) {
    return decode_with(body, &workstation_self);
}
template <>
common::Expected<Paired> decode<Paired>(std::string_view body) {
    return decode_with(body, &paired);
}
template <>
common::Expected<ChipReadOut> decode<ChipReadOut>(std::string_view body) {
    return decode_with(body, &chip_read_out);
}
template <>
common::Expected<PrintJob> decode<PrintJob>(std::string_view body) {
    return decode_with(body, &print_job);
}
template <>
common::Expected<DesktopPush> decode<DesktopPush>(std::string_view body) {
    return decode_with(body, &desktop_push);
}
template <>
common::Expected<DesktopPushBatch> decode<DesktopPushBatch>(std::string_view body) {
    return decode_with(body, &desktop_push_batch);
}

// ----------------------------------------------------------------------------------------------- bodies

namespace {

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string base64(const belpic::Bytes& bytes) {
    return common::base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Json optional_base64(const std::optional<belpic::Bytes>& bytes) { return bytes ? Json(base64(*bytes)) : Json(nullptr); }

// The first `limit` Unicode characters of a UTF-8 text (a cut never splits a character).
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continuation && chars++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace

std::string pairing_body(std::string_view code, const std::optional<std::string>& computer_name) {
    return common::json::dump(Json{{"computer_name", optional_json(computer_name)},
                                          {"pairing_code", std::string(code)}});
}

std::string signed_in_body(const std::optional<std::string>& access_token) {
    return common::json::dump(Json{{"access_token", optional_json(access_token)}});
}

std::string chip_read_body(const belpic::ChipFiles& files) {
    Json body = Json::object();
    body["address_file"] = optional_base64(files.address_file);
    body["address_signature"] = optional_base64(files.address_signature);
    body["identity_file"] = base64(files.identity_file);
    body["identity_signature"] = base64(files.identity_signature);
    body["photo"] = optional_base64(files.photo);
    body["rrn_certificate"] = base64(files.rrn_certificate);
    return common::json::dump(body);
}

std::string printers_body(const std::vector<printing::UsbPrinter>& printers) {
    Json devices = Json::array();
    for (const auto& printer : printers) {
        Json object = printer.serialize();
        object["label"] = printer.label();
        devices.push_back(std::move(object));
    }
    return common::json::dump(Json{{"devices", std::move(devices)}});
}

std::string print_job_result_body(const std::optional<std::string>& error) {
    if (!error) return common::json::dump(Json{{"status", "printed"}});
    return common::json::dump(Json{{"error", first_chars(*error, 300)}, {"status", "failed"}});
}

// ----------------------------------------------------------------------------------------------- client

namespace {

constexpr long REQUEST_TIMEOUT_MS = 30'000;
constexpr std::uint64_t POLL_GRACE_SECONDS = 15;

CURLcode global_init_result = CURLE_OK;

long poll_timeout_ms(std::uint64_t wait_seconds) {
    constexpr std::uint64_t cap = std::numeric_limits<long>::max() / 1000 - POLL_GRACE_SECONDS;
    return static_cast<long>((std::min(wait_seconds, cap) + POLL_GRACE_SECONDS) * 1000);
}

}  // namespace

void init_tls() {
    static std::once_flag once;
    std::call_once(once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's shared connection cache is not safe across threads, so each transfer borrows a whole handle
// (which keeps its own open connections) from a small pool; only name lookups and TLS sessions are shared
// between handles. A pooled handle is an easy handle with a multi handle of its own that runs its transfers
// and keeps its connections: curl_easy_perform would wake the thread every second for as long as a long
// poll waits, while the multi handle sleeps until the socket has data or a time-out is due.
struct Api::Client {
    static constexpr std::size_t MAX_IDLE = 8;

    struct Handle {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::optional<std::string> proxy;  // explicit: wins over the resolver
    platform::proxy::Resolver resolver;
    std::chrono::milliseconds connect_timeout{};
    std::mutex pool_mutex;
    std::vector<Handle> idle;

    ~Client() {
        for (Handle& h : idle) drop(h);
        if (share) curl_share_cleanup(share);
    }

    static void drop(Handle& h) {
        if (h.multi) curl_multi_cleanup(h.multi);
        if (h.easy) curl_easy_cleanup(h.easy);
        h = {};
    }

    // A handle for one transfer; none when libcurl cannot make one.
    std::optional<Handle> take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                Handle h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        Handle h{curl_easy_init(), curl_multi_init()};
        if (!h.easy || !h.multi) {
            drop(h);
            return std::nullopt;
        }
        return h;
    }
    // Takes back a handle after its transfer; its options are cleared, its connections kept.
    void give(Handle h) {
        curl_easy_reset(h.easy);
        {
            std::lock_guard lock(pool_mutex);
            if (idle.size() < MAX_IDLE) {
                idle.push_back(h);
                return;
            }
        }
        drop(h);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

common::Expected<Api> Api::create(std::string_view base, const std::optional<std::string>& proxy,
                                  std::chrono::milliseconds connect_timeout, platform::proxy::Resolver resolver) {
    init_tls();
    if (global_init_result != CURLE_OK) return common::unexpected(std::string(curl_easy_strerror(global_init_result)));

    auto client = std::make_shared<Client>();
    client->connect_timeout = connect_timeout;
    client->resolver = std::move(resolver);
    if (proxy && !common::text::trim(*proxy).empty()) {
        // Refuse an address that the HTTP client cannot read now rather than at every request.
        CURLU* url = curl_url();
        CURLUcode rc = curl_url_set(url, CURLUPART_URL, proxy->c_str(), CURLU_DEFAULT_SCHEME);
        curl_url_cleanup(url);
        if (rc != CURLUE_OK) return common::unexpected(fmt::format("invalid proxy address: {}", curl_url_strerror(rc)));
        client->proxy = *proxy;
    }
    client->share = curl_share_init();
    if (!client->share) return common::unexpected("cannot set up the HTTP client");
    curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(client->share, CURLSHOPT_USERDATA, client.get());
    for (curl_lock_data d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode rc = curl_share_setopt(client->share, CURLSHOPT_SHARE, d); rc != CURLSHE_OK) {
            return common::unexpected(std::string(curl_share_strerror(rc)));
        }
    }

    std::string trimmed(base);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return Api(std::move(trimmed), std::move(client));
}

namespace {

enum class Method { Get, Post, Put, Delete };

struct Request {
    Method method = Method::Get;
    std::string path;                       // under /api/v1, with its query
    const char* token_header = nullptr;     // "X-Workstation-Token" or "X-Desktop-Device-Token"
    const std::string* token = nullptr;
    std::optional<std::string> body;        // JSON
    long timeout_ms = REQUEST_TIMEOUT_MS;
};

struct Reply {
    std::uint16_t status = 0;
    std::string body;
    // The transfer's description when the reply's head came whole but its body broke off (cut short, or the
    // time-out while it was read); the body is then empty.
    std::optional<std::string> body_failed;
};

// libcurl's receive buffer (its largest; the default is 16 KiB).
constexpr long RECEIVE_BUFFER = 512L * 1024;
// The most room taken at once for a reply whose length is announced.
constexpr curl_off_t RESERVED_AT_MOST = curl_off_t{64} << 20;

struct Sink {
    CURL* handle;
    std::string* body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto* sink = static_cast<Sink*>(out);
    if (sink->body->empty()) {
        // A reply of known length gets its room at once, not by doubling and copying (a print job runs to
        // megabytes).
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            sink->body->reserve(static_cast<std::size_t>(std::min(length, RESERVED_AT_MOST)));
    }
    sink->body->append(data, size * count);
    return size * count;
}

// Whether the head of the last reply came whole: its status line, then its headers up to the blank line.
std::size_t note_head(char* data, std::size_t size, std::size_t count, void* out) {
    auto* head_complete = static_cast<bool*>(out);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) *head_complete = false;  // a status line (after an interim reply too)
    else if (line == "\r\n" || line == "\n") *head_complete = true;
    return size * count;
}

// A handle borrowed from the client's pool for one transfer, with the header list made for it.
struct Easy {
    Api::Client& client;
    std::optional<Api::Client::Handle> pooled = client.take();
    CURL* handle = pooled ? pooled->easy : nullptr;
    curl_slist* headers = nullptr;
    ~Easy() {
        if (pooled) client.give(*pooled);
        if (headers) curl_slist_free_all(headers);
    }
    void add_header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }

    // Runs the transfer on the handle's own multi handle, waiting in curl_multi_poll until the socket has
    // data or libcurl's next timer is due. The connect time-out is kept here, not by libcurl: libcurl 7.88
    // keeps its timer after the connection is set up (or reused), so every long poll held by the service
    // woke its thread once for nothing. It runs until the request is on its way, a proxy's tunnel included.
    CURLcode perform(char* error_buffer, const bool& on_its_way) {
        using namespace std::chrono;
        CURLM* multi = pooled->multi;
        const auto connect_due = steady_clock::now() + client.connect_timeout;
        if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        for (bool done = false; !done;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            long timeout = -1;
            curl_multi_timeout(multi, &timeout);
            if (timeout < 0) timeout = 1000;  // no timer: as curl_easy_perform waits
            if (!on_its_way) {
                const auto to_connect = ceil<milliseconds>(connect_due - steady_clock::now()).count();
                if (to_connect <= 0) {
                    std::snprintf(error_buffer, CURL_ERROR_SIZE, "Connection timed out after %lld milliseconds",
                                  static_cast<long long>(client.connect_timeout.count()));
                    result = CURLE_OPERATION_TIMEDOUT;
                    break;
                }
                timeout = static_cast<long>(std::min<long long>(timeout, to_connect));
            }
            if (timeout > 0 && curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        curl_multi_remove_handle(multi, handle);
        return result;
    }
};

}  // namespace

// Sends one request and sorts its outcome: a 2xx reply, or the error of a failed transfer or an error reply.
static Result<Reply> transfer(const std::string& base, Api::Client& client, const Request& request) {
    // A line break in a header value would start a header of the sender's choosing, and a NUL would cut the
    // value short: such a value is refused before anything is sent.
    if (request.token_header && request.token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return common::unexpected(
            ApiError::not_sent(fmt::format("invalid {} header value: CR, LF or NUL", request.token_header)));
    const std::string url = fmt::format("{}/api/v1{}", base, request.path);
    // The proxies of this address, asked on this thread: a PAC script's answer may take a while.
    auto answers = client.proxy ? std::vector<platform::proxy::Answer>{*client.proxy}
                                : platform::proxy::for_url(client.resolver, url);
    if (!answers) return common::unexpected(ApiError::network(std::move(answers.error())));
    Easy easy{client};
    if (!easy.handle) return common::unexpected(ApiError::network("cannot set up the HTTP request"));
    CURL* h = easy.handle;
    Reply reply;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, client.share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, common::config::USER_AGENT);
    // The connect time-out is perform's; libcurl's timer for it is due with the whole request's.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Large replies (a print job's payload) come in fewer, larger reads.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    Sink sink{h, &reply.body};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    bool head_complete = false;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &note_head);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head_complete);

    if (request.token_header) easy.add_header(fmt::format("{}: {}", request.token_header, *request.token));
    const bool sends_body = request.method == Method::Post || request.method == Method::Put;
    if (sends_body) {
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        // A body is JSON; without one no content type at all (libcurl would add a form type).
        easy.add_header(request.body ? "Content-Type: application/json" : "Content-Type:");
        easy.add_header("Expect:");  // send the body at once, never wait for 100 Continue
        if (request.method == Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (request.method == Method::Delete) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms);
    auto outcome = platform::proxy::perform_in_turn(h, *answers, deadline, [&](char* error, const bool& on_its_way) {
        reply.body.clear();
        head_complete = false;
        return easy.perform(error, on_its_way);
    });
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (outcome.code != CURLE_OK) {
        // Without a whole head there is no reply. With one, the reply stands and only its body is lost: an
        // error reply keeps its status (a 401 still revokes), a success reply is the caller's to judge.
        if (!head_complete || status < 200) return common::unexpected(ApiError::network(std::move(outcome.error)));
        reply.body.clear();
        reply.body_failed = std::move(outcome.error);
    }
    reply.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    if (reply.status >= 200 && reply.status <= 299) return reply;
    return common::unexpected(ApiError::from_reply(reply.status, reply.body));
}

namespace {

const char* const WORKSTATION_TOKEN = "X-Workstation-Token";
const char* const DEVICE_TOKEN = "X-Desktop-Device-Token";
const char* const UNDECODABLE = "error decoding response body";

template <class Record>
Result<Record> record_of(Result<Reply> reply) {
    if (!reply) return common::unexpected(reply.error());
    if (reply->body_failed) return common::unexpected(ApiError::network(std::move(*reply->body_failed)));
    auto record = decode<Record>(reply->body);
    if (!record) return common::unexpected(ApiError::network(UNDECODABLE));
    return std::move(*record);
}

// The reply's body is not read: any 2xx is success, also one whose body broke off.
Result<void> success_of(Result<Reply> reply) {
    if (!reply) return common::unexpected(reply.error());
    return {};
}

}  // namespace

Result<Paired> Api::pair(std::string_view code, const std::optional<std::string>& computer_name) const {
    return record_of<Paired>(transfer(base_, *client_,
                                  {Method::Post, "/workstations/pair", nullptr, nullptr,
                                   pairing_body(code, computer_name)}));
}

Result<WorkstationSelf> Api::me(const std::string& token) const {
    return record_of<WorkstationSelf>(
        transfer(base_, *client_, {Method::Get, "/workstations/me", WORKSTATION_TOKEN, &token, std::nullopt}));
}

Result<void> Api::unpair(const std::string& token) const {
    return success_of(
        transfer(base_, *client_, {Method::Delete, "/workstations/me", WORKSTATION_TOKEN, &token, std::nullopt}));
}

Result<void> Api::report_signed_in(const std::string& token, const std::optional<std::string>& access_token) const {
    return success_of(transfer(base_, *client_,
                           {Method::Put, "/workstations/me/signed-in", WORKSTATION_TOKEN, &token,
                            signed_in_body(access_token)}));
}

Result<ChipReadOut> Api::post_chip_read(const std::string& token, const belpic::ChipFiles& files) const {
    return record_of<ChipReadOut>(transfer(
        base_, *client_, {Method::Post, "/card-reads/chip", WORKSTATION_TOKEN, &token, chip_read_body(files)}));
}

Result<void> Api::report_chip_unreadable(const std::string& token) const {
    return success_of(transfer(base_, *client_,
                           {Method::Post, "/workstations/me/chip-unreadable", WORKSTATION_TOKEN, &token,
                            std::nullopt}));
}

Result<void> Api::report_printers(const std::string& token, const std::vector<printing::UsbPrinter>& printers) const {
    return success_of(transfer(base_, *client_,
                               {Method::Put, "/workstations/me/printers", WORKSTATION_TOKEN, &token,
                                printers_body(printers)}));
}

Result<std::optional<PrintJob>> Api::next_print_job(const std::string& token, std::uint64_t wait_seconds) const {
    auto reply = transfer(base_, *client_,
                      {Method::Get, fmt::format("/workstations/me/print-jobs/next?wait={}", wait_seconds),
                       WORKSTATION_TOKEN, &token, std::nullopt, poll_timeout_ms(wait_seconds)});
    if (!reply) return common::unexpected(reply.error());
    if (reply->status == 204) return std::optional<PrintJob>{};
    if (reply->body_failed) return common::unexpected(ApiError::network(std::move(*reply->body_failed)));
    auto job = decode<PrintJob>(reply->body);
    if (!job) return common::unexpected(ApiError::network(UNDECODABLE));
    return std::optional<PrintJob>{std::move(*job)};
}

Result<void> Api::print_job_result(const std::string& token, std::string_view job_id,
                                   const std::optional<std::string>& error) const {
    return success_of(transfer(base_, *client_,
                           {Method::Post,
                            fmt::format("/workstations/me/print-jobs/{}/result",
                                        common::url::percent_encode_path_segment(job_id)),
                            WORKSTATION_TOKEN, &token, print_job_result_body(error)}));
}

Result<DesktopPushBatch> Api::next_pushes(const std::string& device_token, std::uint64_t wait_seconds) const {
    return record_of<DesktopPushBatch>(
        transfer(base_, *client_,
             {Method::Get, fmt::format("/comms/desktop-devices/me/next?wait={}", wait_seconds), DEVICE_TOKEN,
              &device_token, std::nullopt, poll_timeout_ms(wait_seconds)}));
}

Result<void> Api::deregister_desktop_device(const std::string& device_token) const {
    return success_of(transfer(base_, *client_,
                           {Method::Delete, "/comms/desktop-devices/me", DEVICE_TOKEN, &device_token,
                            std::nullopt}));
}

}  // namespace workstation::api
