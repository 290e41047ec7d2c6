// A scriptable stand-in for the Dovrel service over loopback (cpp-httplib): replies are queued per route
// (method and path without query), each route may have a default reply, and every request is recorded with
// its method, target, headers and raw body. The HTTPS variant serves a throw-away self-signed certificate
// for 127.0.0.1 that no trust store knows. Routes under /__fake/ control the fake itself (see
// fake_service_main.cpp); they are never recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/json.h"

namespace support {

struct FakeReply {
    int status = 200;
    std::string body;  // raw bytes
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "application/json"}
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool drop = false;  // send the status line and headers, then close the connection before the body
    std::chrono::milliseconds trickle{0};  // above zero: send the body a byte at a time, this long apart
    // As a route's default: a long poll. The request waits up to `delay` for a reply queued on its route
    // and is answered with that one as soon as it comes, else with this reply.
    bool hold = false;
    // Not answered until the test calls FakeService::release with this name (or the fake stops, or a
    // minute has passed): a reply the test lets go of once it has done what must happen while the request
    // is in flight. Empty: answered as usual.
    std::string gate;

    static FakeReply json(int status, std::string body) {
        return FakeReply{status, std::move(body), {{"Content-Type", "application/json"}}};
    }
    // {"method", "path", "status", "body", "headers": {name: value}, "delay_ms", "drop", "trickle_ms", "hold",
    // "gate"}; missing keys keep their defaults.
    static common::Expected<FakeReply> from_json(const common::json::Json& j);
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query, as sent
    std::string path;    // without query
    std::multimap<std::string, std::string> headers;  // as httplib read them (names compare case-insensitively)
    std::string body;

    // The one value of a header (names compared case-insensitively); none when absent.
    std::optional<std::string> header(const std::string& name) const;
    // Every header as "Name: value", sorted, without the address pseudo-headers that httplib adds.
    std::vector<std::string> header_lines() const;
    common::json::Json to_json() const;
};

class FakeService {
public:
    struct Options {
        bool https = false;
        std::uint16_t port = 0;  // 0: any free port
        std::string host = "127.0.0.1";
    };
    FakeService();
    explicit FakeService(Options options);
    ~FakeService();  // stops the server and waits for its threads
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool running() const;
    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://..."
    // The HTTPS variant's certificate (PEM), for a client that is to trust it alone; empty over HTTP.
    std::string certificate_pem() const;

    // Queues a reply for one request of that route; queued replies come before the route's default.
    void enqueue(const std::string& method, const std::string& path, FakeReply reply);
    void set_default(const std::string& method, const std::string& path, FakeReply reply);
    // Scripts replies from JSON: one reply object or an array of them, each with "method" and "path" and,
    // with "default": true, made the route's default (see fake_service_main.cpp for the format).
    common::Status script(const common::json::Json& items);
    // What a request without any scripted reply gets (404 with a JSON "detail" unless set).
    void set_fallback(FakeReply reply);
    // Control routes under /__fake/ of a program that embeds the fake, asked about every control route the
    // fake itself does not know: a reply answers it, none leaves it to the scripted routes. Called without
    // the fake's lock, so it may script the fake; never recorded.
    using ControlRoute = std::function<std::optional<FakeReply>(const RecordedRequest& request)>;
    void set_control(ControlRoute route);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have been recorded; false after `timeout`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Lets the replies held on `gate` go, those waiting now and any that come later.
    void release(const std::string& gate);
    // The recorded requests, forgetting them.
    std::vector<RecordedRequest> take_requests();
    // Forgets the recorded requests, the queues and the defaults.
    void reset();
    // Stops serving (also done by the destructor); later connections are refused.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace support
