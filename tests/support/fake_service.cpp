/*
 * Runs an HTTP or HTTPS server on a background thread that answers requests from replies scripted
 * beforehand and keeps a record of what it received. The constructor binds a port and starts the
 * thread; httplib's workers then call State::serve(), which records the request, picks a queued,
 * default or fallback reply, waits out its hold, gate and delay, and fills in the response. Test
 * calls and workers share State under one mutex, and condition variables let new replies, released
 * gates and stop() wake waiting workers. Paths under /__fake/ are offered to State::control()
 * first.
 */
#include "fake_service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace support {

using common::json::Json;

namespace {

// Builds the map key shared by the queues and the defaults, such as "GET /api/v1/items". Those who
// script a route must give the path as sent, without its query, or the lookup in serve() misses.
std::string route_key(const std::string& method, const std::string& path) { return method + " " + path; }

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day, made fresh for each server.
struct ThrowAwayCertificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    ThrowAwayCertificate() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert = X509_new();
        if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
        // X.509 versions count from zero, so 2 means version 3, the one that allows extensions
        // such as the alternative name added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // Clients match a numeric host against an IP entry and a name against a DNS entry, so both
        // forms are listed; many of them ignore the common name.
        if (X509_EXTENSION* san =
                X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("cannot sign the test certificate");
    }
    ~ThrowAwayCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

}  // namespace

// Absent keys leave the defaults. A value of the wrong type makes get() throw, which the catch
// turns into an error result. Keys such as method, path and default are ignored here; script()
// reads those.
common::Expected<FakeReply> FakeReply::from_json(const Json& j) {
    if (!j.is_object()) return common::unexpected("a reply is a JSON object");
    FakeReply r;
    try {
        if (j.contains("status")) r.status = j.at("status").get<int>();
        if (j.contains("body")) r.body = j.at("body").get<std::string>();
        if (j.contains("headers")) {
            for (const auto& [name, value] : j.at("headers").items()) r.headers.emplace_back(name, value.get<std::string>());
        }
        if (j.contains("delay_ms")) r.delay = std::chrono::milliseconds(j.at("delay_ms").get<long>());
        if (j.contains("drop")) r.drop = j.at("drop").get<bool>();
        if (j.contains("trickle_ms")) r.trickle = std::chrono::milliseconds(j.at("trickle_ms").get<long>());
        if (j.contains("hold")) r.hold = j.at("hold").get<bool>();
        if (j.contains("gate")) r.gate = j.at("gate").get<std::string>();
    } catch (const std::exception& e) {
        return common::unexpected(std::string(e.what()));
    }
    return r;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The map orders names with regard to case, so find() would miss "content-type" when
        // "Content-Type" was sent; hence the scan. With repeated headers the first match wins.
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_lines() const {
    std::vector<std::string> lines;
    for (const auto& [key, value] : headers) {
        // httplib adds the peer's and its own address as pseudo-headers when it reads a request.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
        lines.push_back(key + ": " + value);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

Json RecordedRequest::to_json() const {
    Json h = Json::array();
    for (const auto& line : header_lines()) h.push_back(line);
    return Json{{"method", method}, {"target", target}, {"path", path}, {"headers", h}, {"body", body}};
}

struct FakeService::State {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    std::string certificate_pem;

    // Guards stopping and the fields after it. It is not recursive: code that holds it must not
    // call reset() or script(), which lock it themselves. Options, port and certificate are set by
    // the constructor before the server thread starts.
    mutable std::mutex mutex;
    std::condition_variable wake;  // ends delays early when stopping
    mutable std::condition_variable recorded_more;
    bool stopping = false;
    std::set<std::string> released;
    std::vector<RecordedRequest> recorded;
    std::map<std::string, std::deque<FakeReply>> queues;
    std::map<std::string, FakeReply> defaults;
    FakeReply fallback = FakeReply::json(404, R"({"detail":"not scripted"})");
    FakeService::ControlRoute extra_control;

    // Forgets the recorded requests, the queues and the defaults.
    void reset();
    void serve(const httplib::Request& req, httplib::Response& res);
    common::Status script(const Json& items);
    bool control(const httplib::Request& req, httplib::Response& res);
};

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.options = options;
    if (options.https) {
        ThrowAwayCertificate certificate;
        if (BIO* bio = BIO_new(BIO_s_mem())) {
            char* data = nullptr;
            if (PEM_write_bio_X509(bio, certificate.cert)) {
                const long size = BIO_get_mem_data(bio, &data);
                s.certificate_pem.assign(data, static_cast<size_t>(size));
            }
            BIO_free(bio);
        }
        // The server's SSL context takes its own references to both objects, so the local
        // certificate may be destroyed at the end of this block.
        s.server = std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key);
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    s.server->set_keep_alive_timeout(1);
    // Workers enough for every request a test holds at once (a pool of the app's calls held on a gate, with
    // room to spare): httplib's default of one per core would leave the rest unread in its queue.
    s.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A reply goes out as headers and then body: without this the body would wait for the client's delayed
    // acknowledgement of the headers (40 ms), which no service in front of the app makes it wait.
    s.server->set_tcp_nodelay(true);
    // A plain pointer, because State owns the server and the server owns this handler: a
    // shared_ptr here would form a cycle and State would never be freed.
    auto handler = [state = state_.get()](const httplib::Request& req, httplib::Response& res) { state->serve(req, res); };
    const char* any = ".*";
    s.server->Get(any, handler).Post(any, handler).Put(any, handler).Delete(any, handler).Patch(any, handler).Options(
        any, handler);
    // Port 0 lets the system choose and yields the chosen number; a fixed port yields itself or
    // -1. On failure no thread is started, running() is false and port() gives 0.
    s.port = options.port == 0 ? s.server->bind_to_any_port(options.host)
                               : (s.server->bind_to_port(options.host, options.port) ? options.port : -1);
    if (s.port <= 0) {
        s.port = -1;
        return;
    }
    s.thread = std::thread([server = s.server.get()] { server->listen_after_bind(); });
    // Connections made before the thread accepts wait in the listening socket's backlog. httplib's stop()
    // does nothing until the server runs, so a fake stopped at once would leave its thread in accept():
    // wait (bounded) until it runs.
    for (int i = 0; i < 5000 && !s.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() { stop(); }

// The order keeps held replies from delaying the end: the flag and the notify cut short waits on
// holds, gates, delays and trickles, then the server stops, then the thread is joined. A second
// call finds no thread left to join.
void FakeService::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the lock, so a worker cannot check the flag, miss the change and fall asleep
        // after the notify.
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->server) state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
}

bool FakeService::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->port > 0 && !state_->stopping;
}

std::uint16_t FakeService::port() const { return static_cast<std::uint16_t>(std::max(state_->port, 0)); }

std::string FakeService::certificate_pem() const { return state_->certificate_pem; }

std::string FakeService::base_url() const {
    return (state_->options.https ? "https://" : "http://") + state_->options.host + ":" + std::to_string(port());
}

void FakeService::enqueue(const std::string& method, const std::string& path, FakeReply reply) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queues[route_key(method, path)].push_back(std::move(reply));
    }
    state_->wake.notify_all();  // a held long poll takes it at once
}

void FakeService::set_default(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->defaults[route_key(method, path)] = std::move(reply);
}

void FakeService::set_fallback(FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(reply);
}

void FakeService::set_control(ControlRoute route) {
    std::lock_guard lock(state_->mutex);
    state_->extra_control = std::move(route);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> FakeService::take_requests() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->recorded, {});
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->recorded_more.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

void FakeService::release(const std::string& gate) {
    {
        std::lock_guard lock(state_->mutex);
        state_->released.insert(gate);
    }
    state_->wake.notify_all();
}

void FakeService::reset() { state_->reset(); }

// Clears the released gates as well, so a gate name used again must be released again. The
// fallback and the extra control route stay in place.
void FakeService::State::reset() {
    std::lock_guard lock(mutex);
    recorded.clear();
    queues.clear();
    defaults.clear();
    released.clear();
}

// Runs on an httplib worker. The lock is held while recording and choosing, but each wait gives it
// up, so other requests and the test's own calls go on while this one is held.
void FakeService::State::serve(const httplib::Request& req, httplib::Response& res) {
    // The raw target keeps percent-encoding as sent; httplib's req.path is decoded.
    std::string path = req.target.substr(0, req.target.find('?'));
    // When control() returns false, the request goes on below and is recorded and answered like
    // any other.
    if (path.rfind("/__fake/", 0) == 0 && control(req, res)) return;

    FakeReply reply;
    {
        std::unique_lock lock(mutex);
        RecordedRequest r{req.method, req.target, path, {}, req.body};
        for (const auto& [name, value] : req.headers) r.headers.emplace(name, value);
        // Recorded before any wait, so wait_for_requests() can report a request that is still held
        // in flight.
        recorded.push_back(std::move(r));
        recorded_more.notify_all();
        auto key = route_key(req.method, path);
        if (auto q = queues.find(key); q != queues.end() && !q->second.empty()) {
            reply = std::move(q->second.front());
            q->second.pop_front();
        } else if (auto d = defaults.find(key); d != defaults.end()) {
            reply = d->second;
            if (reply.hold) {
                auto& queue = queues[key];
                wake.wait_for(lock, reply.delay, [&] { return stopping || !queue.empty(); });
                if (!queue.empty()) {
                    reply = std::move(queue.front());
                    queue.pop_front();
                } else {
                    // The delay has already been spent waiting above. Left at 500 ms, it would be
                    // waited out again below and the client would get its answer after 1000 ms.
                    reply.delay = {};
                }
            }
        } else {
            reply = fallback;
        }
        if (!reply.gate.empty()) {
            // Bounded, so a test that fails before releasing it still ends.
            wake.wait_for(lock, std::chrono::minutes(1), [&] { return stopping || released.count(reply.gate) > 0; });
        }
        // Enqueues and releases also wake this wait, but the predicate sends it back to sleep
        // until the time is up or the service stops.
        if (reply.delay.count() > 0) wake.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    res.status = reply.status;
    std::string content_type;
    for (const auto& [name, value] : reply.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
        else res.set_header(name.c_str(), value);
    }
    // One byte more than the body is announced, so even an empty body promises a byte that never
    // comes; returning false makes httplib give up the connection.
    if (reply.drop) {
        // Announce a body and close the connection before sending any of it.
        res.set_content_provider(reply.body.size() + 1, content_type.empty() ? "text/plain" : content_type.c_str(),
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    if (reply.trickle.count() > 0) {
        // httplib calls the provider after serve() has returned, so the body must live in the
        // lambda; shared ownership lets the lambda be copied without copying the bytes.
        auto body = std::make_shared<const std::string>(std::move(reply.body));
        res.set_content_provider(
            body->size(), content_type.empty() ? "text/plain" : content_type.c_str(),
            [this, body, pause = reply.trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                {
                    std::unique_lock lock(mutex);
                    // The pause comes before each byte: three bytes at 50 ms take at least 150 ms.
                    // Stopping returns false, which ends the transfer early.
                    if (wake.wait_for(lock, pause, [this] { return stopping; })) return false;
                }
                return sink.write(body->data() + offset, 1);
            });
        return;
    }
    res.body = std::move(reply.body);
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
}

common::Status FakeService::State::script(const Json& items) {
    // A single object is wrapped in an array, so both forms take the same path. Items apply one at
    // a time: those before a rejected one stay scripted.
    for (const auto& item : items.is_array() ? items : Json::array({items})) {
        auto reply = FakeReply::from_json(item);
        if (!reply) return common::unexpected(reply.error());
        if (!item.contains("method") || !item.contains("path") || !item["method"].is_string() ||
            !item["path"].is_string()) {
            return common::unexpected("method and path are required");
        }
        std::lock_guard lock(mutex);
        auto key = route_key(item["method"].get<std::string>(), item["path"].get<std::string>());
        if (item.value("default", false)) defaults[key] = std::move(*reply);
        else queues[key].push_back(std::move(*reply));
    }
    wake.notify_all();  // a held long poll takes what was queued
    return {};
}

common::Status FakeService::script(const Json& items) { return state_->script(items); }

// The control routes of the standalone program; false for an unknown one (then served as a scripted route).
bool FakeService::State::control(const httplib::Request& req, httplib::Response& res) {
    auto answer = [&res](int status, const Json& body) {
        res.status = status;
        res.set_content(common::json::dump(body), "application/json");
    };
    // The whole target is compared, so "/__fake/enqueue?x=1" does not match and is left to the
    // extra route.
    if (req.method == "POST" && req.target == "/__fake/enqueue") {
        auto j = common::json::parse_strict(req.body);
        auto done = j ? script(*j) : common::Status(common::unexpected(j.error()));
        if (!done) return answer(400, Json{{"detail", done.error()}}), true;
        return answer(200, Json{{"ok", true}}), true;
    }
    if (req.method == "GET" && req.target == "/__fake/requests") {
        Json list = Json::array();
        std::lock_guard lock(mutex);
        for (const auto& r : recorded) list.push_back(r.to_json());
        return answer(200, list), true;
    }
    if (req.method == "POST" && req.target == "/__fake/reset") {
        reset();
        return answer(200, Json{{"ok", true}}), true;
    }
    FakeService::ControlRoute extra;
    {
        std::lock_guard lock(mutex);
        // Copied so that it can be called with the lock released; the route may call enqueue() or
        // other methods that take the lock.
        extra = extra_control;
    }
    if (!extra) return false;
    RecordedRequest r{req.method, req.target, req.target.substr(0, req.target.find('?')), {}, req.body};
    for (const auto& [name, value] : req.headers) r.headers.emplace(name, value);
    auto reply = extra(r);
    if (!reply) return false;
    // Only the status, headers and body of this reply are used; its delay, gate, hold, drop and
    // trickle have no effect here.
    res.status = reply->status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : reply->headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
        else res.set_header(name.c_str(), value);
    }
    res.set_content(reply->body, content_type);
    return true;
}

}  // namespace support
