// The service client against the fake service over loopback: the exact requests it sends, and what it
// makes of the replies, the errors and the failures to get one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gio/gio.h>
#include <httplib.h>

#include "support/fake_service.h"
#include "support/temp_env.h"
#include "workstation/api.h"

namespace {

using namespace workstation::api;
using common::json::Json;
using support::FakeReply;
using support::FakeService;

// A whole header line, not just a value, because the tests compare it as one element of the list
// that header_lines() returns.
const char* const UA = "User-Agent: dovrel-desktop/0.1.0 (linux)";

// Meant for a base and proxy that create accepts: a failed EXPECT_TRUE records the error but does
// not leave the function, and the next line takes the value regardless. Tests that expect create
// to fail, or need its other arguments, call Api::create themselves.
Api client(const std::string& base, const std::optional<std::string>& proxy = std::nullopt) {
    auto api = Api::create(base, proxy);
    EXPECT_TRUE(api) << api.error();
    return *api;
}

// Every endpoint first gets a default success reply, so that a failing case points at the request
// and not at the answer. Then one client runs the whole table, and after each call the server's
// log must hold exactly one request that matches in method, target, headers and body.
TEST(ServiceApi, SendsEachRequestByteForByte) {
    FakeService fake;
    const std::string paired = R"({"token":"tok-new","workstation":{"id":"w1","name":null,"scopes":[]}})";
    fake.set_default("POST", "/api/v1/workstations/pair", FakeReply::json(200, paired));
    fake.set_default("GET", "/api/v1/workstations/me", FakeReply::json(200, R"({"id":"w1","scopes":[]})"));
    fake.set_default("POST", "/api/v1/card-reads/chip",
                     FakeReply::json(201, R"({"status":"recorded","read_at":"t","card_expired":false})"));
    fake.set_default("GET", "/api/v1/workstations/me/print-jobs/next", FakeReply{204});
    fake.set_default("GET", "/api/v1/comms/desktop-devices/me/next", FakeReply::json(200, R"({"messages":[],"unread":0})"));
    // These requests succeed without a body to decode, so a bare 204 serves them all. The job path
    // is registered in its escaped form, the way it arrives on the wire. Paths are registered
    // without a query: the polls below add ?wait=25 and still get their default.
    for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
             {"DELETE", "/api/v1/workstations/me"},
             {"PUT", "/api/v1/workstations/me/signed-in"},
             {"POST", "/api/v1/workstations/me/chip-unreadable"},
             {"PUT", "/api/v1/workstations/me/printers"},
             {"POST", "/api/v1/workstations/me/print-jobs/job%2F1%3F%23%25%20x/result"},
             {"DELETE", "/api/v1/comms/desktop-devices/me"}}) {
        fake.set_default(method, path, FakeReply{204});
    }
    const Api api = client(fake.base_url() + "///");  // trailing slashes change nothing

    // Lengths of 3, 2 and 1 bytes exercise each base64 padding: abc gives YWJj, ff fe gives //4=
    // and a single zero byte gives AA==. The ff fe pair also pins the standard alphabet, with a
    // slash where the URL-safe one has an underscore.
    const workstation::belpic::Bytes id{'a', 'b', 'c'}, sig{0xff, 0xfe}, cert{1, 2, 3}, photo{0};
    // The product name stays unset, so the expected body has null for it, while the label is still
    // "Exa P1": the P1 occurs only in the device_id, after MDL. The location is set but must not
    // appear in the body. The ids go out as decimal numbers: 0x04b8 is 1208 and 0x0e15 is 3605.
    workstation::printing::UsbPrinter printer;
    printer.key = "usb:04b8:0e15:X9";
    printer.location = "00010203";
    printer.serial = "X9";
    printer.manufacturer = "Exa";
    printer.device_id = "MFG:Exa;MDL:P1;";
    printer.vendor_id = 0x04b8;
    printer.product_id = 0x0e15;
    // The members stand in alphabetical order, as in all the expected bodies here. The comparison
    // is on text, so another order fails even though it is the same JSON. The two address parts
    // that the call leaves out are sent as null, not dropped.
    const std::string chip_body =
        R"({"address_file":null,"address_signature":null,"identity_file":"YWJj","identity_signature":"//4=",)"
        R"("photo":"AA==","rrn_certificate":"AQID"})";

    struct Case {
        std::string name;
        // The calls return results of different types, so each lambda reduces its own to a bool
        // and they all fit one table.
        std::function<bool()> call;  // true when the request succeeded
        std::string method;
        std::string target;
        std::vector<std::string> headers;  // besides Accept, Host and User-Agent
        std::string body;
    };
    const std::string ws = "X-Workstation-Token: tok-1";
    const std::string json = "Content-Type: application/json";
    // Counts the bytes of the expected body, so a changed body needs no second edit here:
    // {"devices":[]} gives Content-Length: 14.
    auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()); };
    const std::string pair_body = R"({"computer_name":null,"pairing_code":"AB12CD34"})";
    // The quotes inside the name must arrive escaped. In this raw string the backslashes are part
    // of the expected bytes.
    const std::string named_pair_body = R"({"computer_name":"Reception \"1\"","pairing_code":"AB12CD34"})";
    const std::string member = R"({"access_token":"acc.ess"})";
    // Signing out uses the same endpoint as signing in, with a null token in place of a missing
    // member.
    const std::string no_member = R"({"access_token":null})";
    const std::string printers =
        R"({"devices":[{"device_id":"MFG:Exa;MDL:P1;","key":"usb:04b8:0e15:X9","label":"Exa P1",)"
        R"("manufacturer":"Exa","product":null,"product_id":3605,"serial":"X9","vendor_id":1208}]})";
    // Having no printers is reported too, as an empty array and not as a request left out.
    const std::string no_printers = R"({"devices":[]})";
    // The optional error text decides the status: with a text the job is failed and carries it,
    // without one it is printed and the body has no error member at all.
    const std::string failed = R"({"error":"out of paper","status":"failed"})";
    const std::string printed = R"({"status":"printed"})";

    // The job id "job/1?#% x" holds the characters that would otherwise end or split a path:
    // slash, question mark, hash, percent and space become %2F, %3F, %23, %25 and %20. The POST
    // without a body still states Content-Length: 0 but no Content-Type, whereas the GET and
    // DELETE requests carry neither.
    const Case cases[] = {
        {"pair without name", [&] { return bool(api.pair("AB12CD34", std::nullopt)); }, "POST",
         "/api/v1/workstations/pair", {json, length(pair_body)}, pair_body},
        {"pair with name", [&] { return bool(api.pair("AB12CD34", "Reception \"1\"")); }, "POST",
         "/api/v1/workstations/pair", {json, length(named_pair_body)}, named_pair_body},
        {"me", [&] { return bool(api.me("tok-1")); }, "GET", "/api/v1/workstations/me", {ws}, ""},
        {"unpair", [&] { return bool(api.unpair("tok-1")); }, "DELETE", "/api/v1/workstations/me", {ws}, ""},
        {"signed in", [&] { return bool(api.report_signed_in("tok-1", "acc.ess")); }, "PUT",
         "/api/v1/workstations/me/signed-in", {ws, json, length(member)}, member},
        {"signed out", [&] { return bool(api.report_signed_in("tok-1", std::nullopt)); }, "PUT",
         "/api/v1/workstations/me/signed-in", {ws, json, length(no_member)}, no_member},
        {"chip read", [&] { return bool(api.post_chip_read("tok-1", {id, sig, cert, std::nullopt, std::nullopt, photo})); }, "POST",
         "/api/v1/card-reads/chip", {ws, json, length(chip_body)}, chip_body},
        {"chip unreadable", [&] { return bool(api.report_chip_unreadable("tok-1")); }, "POST",
         "/api/v1/workstations/me/chip-unreadable", {ws, "Content-Length: 0"}, ""},
        {"printers", [&] { return bool(api.report_printers("tok-1", {printer})); }, "PUT",
         "/api/v1/workstations/me/printers", {ws, json, length(printers)}, printers},
        {"no printers", [&] { return bool(api.report_printers("tok-1", {})); }, "PUT",
         "/api/v1/workstations/me/printers", {ws, json, length(no_printers)}, no_printers},
        {"next print job", [&] { return bool(api.next_print_job("tok-1", 25)); }, "GET",
         "/api/v1/workstations/me/print-jobs/next?wait=25", {ws}, ""},
        {"job failed", [&] { return bool(api.print_job_result("tok-1", "job/1?#% x", "out of paper")); }, "POST",
         "/api/v1/workstations/me/print-jobs/job%2F1%3F%23%25%20x/result", {ws, json, length(failed)}, failed},
        {"job printed", [&] { return bool(api.print_job_result("tok-1", "job/1?#% x", std::nullopt)); }, "POST",
         "/api/v1/workstations/me/print-jobs/job%2F1%3F%23%25%20x/result", {ws, json, length(printed)}, printed},
        {"next pushes", [&] { return bool(api.next_pushes("dev-1", 25)); }, "GET",
         "/api/v1/comms/desktop-devices/me/next?wait=25", {"X-Desktop-Device-Token: dev-1"}, ""},
        {"deregister", [&] { return bool(api.deregister_desktop_device("dev-1")); }, "DELETE",
         "/api/v1/comms/desktop-devices/me", {"X-Desktop-Device-Token: dev-1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call());
        auto requests = fake.take_requests();
        // An assertion and not an expectation, since the next line indexes the list. A count of
        // two would reveal a repeated request.
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        // The comparison covers the complete list, so a header that the client adds beyond these
        // fails the test as well. Both sides have to be in sorted order, which is why the three
        // common lines are added before the sort.
        std::vector<std::string> headers = c.headers;
        headers.push_back("Accept: */*");
        headers.push_back("Host: 127.0.0.1:" + std::to_string(fake.port()));
        headers.push_back(UA);
        std::sort(headers.begin(), headers.end());
        EXPECT_EQ(r.header_lines(), headers);
    }
}

// What each request makes of success replies: its record, or no answer when the body does not decode.
TEST(ServiceApi, DecodesReplyRecordsOrCountsThemAsNoAnswer) {
    FakeService fake;
    const Api api = client(fake.base_url());
    const std::string me = "/api/v1/workstations/me";
    const std::string job = "/api/v1/workstations/me/print-jobs/next";
    const std::string push = "/api/v1/comms/desktop-devices/me/next";
    const std::string chip = "/api/v1/card-reads/chip";

    // Members may come in any order, and the unknown z is passed over.
    fake.enqueue("POST", "/api/v1/workstations/pair",
                 FakeReply::json(200, R"({"workstation":{"id":"w1","name":"Desk","scopes":["x"]},"token":"tok","z":[]})"));
    auto paired = api.pair("AB12CD34", std::nullopt);
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_EQ(paired->token, "tok");
    EXPECT_EQ(paired->workstation.name, "Desk");

    // A record may also come as an array, read by position: the id is first and the queue name
    // fourth.
    fake.enqueue("GET", job, FakeReply::json(200, R"(["j/1","QUJD",null,"Front desk"])"));
    auto array_job = api.next_print_job("t", 0);
    ASSERT_TRUE(array_job) << array_job.error().text();
    // There are two levels to check: the result says whether the poll was answered, the optional
    // inside it whether there was a job. The 204 below is answered without a job, which is a
    // success.
    ASSERT_TRUE(*array_job);
    EXPECT_EQ((*array_job)->id, "j/1");
    EXPECT_EQ((*array_job)->queue_name, "Front desk");
    fake.enqueue("GET", job, FakeReply{204});
    auto no_job = api.next_print_job("t", 0);
    ASSERT_TRUE(no_job);
    EXPECT_FALSE(*no_job);

    // The two forms can be mixed: the batch is an object, its message an array whose fifth element
    // is the path.
    fake.enqueue("GET", push, FakeReply::json(200, R"({"messages":[["m1","T","B","b","/p"]],"unread":3})"));
    auto batch = api.next_pushes("d", 0);
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(batch->unread, 3u);
    EXPECT_EQ(batch->messages.at(0).path, "/p");

    fake.enqueue("POST", "/api/v1/workstations/me/chip-unreadable", FakeReply{299, "not json"});
    EXPECT_TRUE(api.report_chip_unreadable("t"));  // any 2xx is success for a request whose reply is not read
    // The last member makes the body break off before its end.
    fake.enqueue("POST", "/api/v1/workstations/me/chip-unreadable", FakeReply{200, "{}", {}, {}, true});
    EXPECT_TRUE(api.report_chip_unreadable("t"));  // also when its body breaks off

    // A member the record does not read is skipped whatever its value.
    fake.enqueue("POST", chip,
                 FakeReply::json(201, R"({"status":"recorded","x":1e400,"read_at":"t","card_expired":false})"));
    // The chip read is left empty because only the reply matters here. The number 1e400 lies
    // beyond the range of a double (about 1.8e308), so a decoder that converted each value before
    // dropping it would fail on this reply.
    auto recorded = api.post_chip_read("t", {});
    ASSERT_TRUE(recorded) << recorded.error().text();
    EXPECT_EQ(recorded->status, "recorded");

    // Each of these gets a 2xx reply that its record cannot be read from: no status, retryable.
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        FakeReply reply;
        std::function<Result<void>()> call;
    };
    // Drops the record and keeps the error, so that calls with different record types share one
    // signature in the table.
    auto as_void = [](auto result) -> Result<void> {
        if (!result) return common::unexpected(result.error());
        return {};
    };
    // The same reply can be right for one request and wrong for another. A 204 is a valid "no job"
    // for the job poll but not for me or the push poll, and an empty 200 is no job record either.
    // The text of the cut off reply is complete JSON, yet it is refused because the transfer did
    // not finish.
    const Case cases[] = {
        {"doubled key", "GET", me, FakeReply::json(200, R"({"id":"w1","id":"w2","scopes":[]})"),
         [&] { return as_void(api.me("t")); }},
        {"no scopes", "GET", me, FakeReply::json(200, R"({"id":"w1"})"), [&] { return as_void(api.me("t")); }},
        {"number id", "GET", me, FakeReply::json(200, R"({"id":1,"scopes":[]})"), [&] { return as_void(api.me("t")); }},
        {"204 for a record", "GET", me, FakeReply{204}, [&] { return as_void(api.me("t")); }},
        {"html", "GET", me, FakeReply{200, "<html></html>", {{"Content-Type", "text/html"}}},
         [&] { return as_void(api.me("t")); }},
        {"empty job", "GET", job, FakeReply{200}, [&] { return as_void(api.next_print_job("t", 0)); }},
        {"204 push poll", "GET", push, FakeReply{204}, [&] { return as_void(api.next_pushes("d", 0)); }},
        {"null read_at", "POST", chip, FakeReply::json(201, R"({"status":"ok","read_at":null,"card_expired":false})"),
         [&] { return as_void(api.post_chip_read("t", {})); }},
        {"cut off", "GET", me, FakeReply{200, R"({"id":"w1","scopes":[]})", {}, {}, true},
         [&] { return as_void(api.me("t")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.enqueue(c.method, c.path, c.reply);
        auto result = c.call();
        ASSERT_FALSE(result);
        // The status stays unset although the server did send a 2xx, so callers handle an
        // unreadable answer just like a lost connection and may try again.
        EXPECT_FALSE(result.error().status);
        EXPECT_FALSE(result.error().code);
        EXPECT_TRUE(result.error().retryable());
        // Calling rfind with position 0 can match only at the very start, so this tests for a
        // prefix.
        EXPECT_EQ(result.error().text().rfind("no answer: ", 0), 0u) << result.error().text();
    }
}

// An error offers two strings. text() is the status plus the reply's detail when that is a string,
// while message is the status with its reason phrase and ignores the detail. So a 404 with detail
// "x" gives "HTTP 404 x" and "HTTP 404 Not Found", and a detail that is an object adds nothing to
// either.
TEST(ServiceApi, ErrorRepliesCarryStatusAndDetail) {
    FakeService fake;
    const Api api = client(fake.base_url());
    const std::string me = "/api/v1/workstations/me";
    struct Case {
        FakeReply reply;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {FakeReply::json(404, R"({"detail":"x"})"), "HTTP 404 x", "HTTP 404 Not Found"},
        {FakeReply{502, "<html><h1>502 Bad Gateway</h1></html>", {{"Content-Type", "text/html"}}}, "HTTP 502",
         "HTTP 502 Bad Gateway"},
        {FakeReply::json(401, R"({"detail":{"code":"revoked"}})"), "HTTP 401", "HTTP 401 Unauthorized"},
        {FakeReply{503}, "HTTP 503", "HTTP 503 Service Unavailable"},
        // Redirects are not followed: the reply itself is the error, and its target is never asked for.
        {FakeReply{302, "", {{"Location", "/api/v1/elsewhere"}}}, "HTTP 302", "HTTP 302 Found"},
        // A body that breaks off counts as empty; the status stays.
        {FakeReply{401, R"({"detail":"revoked"})", {}, {}, true}, "HTTP 401", "HTTP 401 Unauthorized"},
        {FakeReply{404, R"({"detail":"no_session"})", {}, {}, true}, "HTTP 404", "HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fake.enqueue("DELETE", me, c.reply);
        auto result = api.unpair("t");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, c.reply.status);
        EXPECT_EQ(result.error().text(), c.text);
        EXPECT_EQ(result.error().message, c.message);
    }
    // One request for each case: a followed redirect or an automatic retry would raise the count.
    EXPECT_EQ(fake.requests().size(), std::size(cases));
}

// A port where nothing listens.
std::uint16_t closed_port() {
    // Binding to port 0 (addr starts zeroed) lets the kernel pick a free port, and getsockname
    // reads which one. That has to happen before close, while the descriptor still refers to the
    // socket. Since listen is never called, a connection to the port is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(ServiceApi, NoConnectionAndInvalidBasesGiveNoAnswer) {
    // An unusable base does not make create fail. It shows only when a request is made, in the
    // same shape as a refused connection: no status, and retryable.
    for (const std::string& base : {"http://127.0.0.1:" + std::to_string(closed_port()), std::string("not an address"),
                                   std::string("////")}) {
        auto api = Api::create(base);
        ASSERT_TRUE(api) << base;
        auto result = api->me("t");
        ASSERT_FALSE(result) << base;
        EXPECT_FALSE(result.error().status);
        EXPECT_TRUE(result.error().retryable());
        EXPECT_EQ(result.error().text().rfind("no answer: ", 0), 0u);
        EXPECT_GT(result.error().message.size(), 0u);
    }
}

// The connect time-out covers setting up the connection (here a TLS handshake that the server never
// answers) and nothing after it: a reply slower than it comes, on a new connection and on a kept one.
TEST(ServiceApi, TheConnectTimeOutEndsASilentHandshakeAndNoSlowReply) {
    using namespace std::chrono_literals;
    // A listener that never accepts: the kernel completes the TCP handshake, nobody answers the TLS one.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog leaves room for the connections of both cases, as nothing ever accepts them.
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string silent_at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    struct Handshake {
        const char* what;
        std::string base;
        std::optional<std::string> proxy;
        const char* message;
    };
    // In the first case the TLS handshake itself gets no answer. In the second the silent listener
    // plays the proxy: the client's request for a tunnel stays unanswered, so the address behind
    // it, port 9, is never contacted. The two end with different messages.
    const Handshake handshakes[] = {
        {"TLS", "https://" + silent_at, std::nullopt, "Connection timed out after 300 milliseconds"},
        // A proxy's tunnel too: the next proxy of a list gets its turn in time.
        {"a proxy's tunnel", "https://127.0.0.1:9", "http://" + silent_at, "Timeout was reached (through the proxy)"},
    };
    for (const auto& h : handshakes) {
        SCOPED_TRACE(h.what);
        auto handshake = Api::create(h.base, h.proxy, 300ms);
        ASSERT_TRUE(handshake);
        const auto start = std::chrono::steady_clock::now();
        auto unanswered = handshake->me("t");
        // The bound is deliberately wide, so a slow machine does not fail it: the expected end is
        // after about 300 ms, and the request's own limit is far above 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the request's 30 s
        ASSERT_FALSE(unanswered);
        EXPECT_FALSE(unanswered.error().status);
        EXPECT_TRUE(unanswered.error().retryable());
        EXPECT_EQ(unanswered.error().message, h.message);
    }
    // The listener has to stay open until both cases are done. With it closed, connections would
    // be refused at once and no time-out would be tested.
    close(silent);

    FakeService fake;
    // At 700 ms the reply takes more than twice the 300 ms connect time-out, so both calls below
    // would fail if that limit also covered waiting for a reply.
    FakeReply slow = FakeReply::json(200, R"({"id":"w1","scopes":[]})");
    slow.delay = 700ms;
    fake.set_default("GET", "/api/v1/workstations/me", slow);
    auto api = Api::create(fake.base_url(), std::nullopt, 300ms);
    ASSERT_TRUE(api);
    for (const char* connection : {"new", "kept"}) {
        auto me = api->me("t");
        EXPECT_TRUE(me) << connection << ": " << me.error().text();
    }
    auto requests = fake.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal client ports show that the second call really used the kept connection. Without this
    // check the "kept" round could pass on a new one.
    EXPECT_EQ(requests[0].header("REMOTE_PORT"), requests[1].header("REMOTE_PORT"));
}

TEST(ServiceApi, HeaderValueWithALineBreakOrNulIsRefusedBeforeSending) {
    FakeService fake;
    // The reply suits both records and any path, so a request that did go out would succeed and
    // trip the assertions below.
    fake.set_fallback(FakeReply::json(200, R"({"id":"w1","scopes":[],"messages":[],"unread":0})"));
    const Api api = client(fake.base_url());
    // The last token needs its explicit length of 8 (three letters, the NUL, four letters). Built
    // from the literal alone it would end at the NUL and be a plain "tok".
    for (const std::string& token : {std::string("tok\r\nX-Injected: yes"), std::string("tok\nX-Injected: yes"),
                                     std::string("tok\rx"), std::string("tok\0tail", 8)}) {
        // Prints the token with its control characters escaped, so the trace stays on one line.
        SCOPED_TRACE(testing::PrintToString(token));
        auto me = api.me(token);
        ASSERT_FALSE(me);
        EXPECT_FALSE(me.error().status);
        EXPECT_FALSE(me.error().retryable());  // refused at once: sending it again cannot pass
        EXPECT_EQ(me.error().message, "invalid X-Workstation-Token header value: CR, LF or NUL");
        auto pushes = api.next_pushes(token, 0);
        ASSERT_FALSE(pushes);
        EXPECT_EQ(pushes.error().message, "invalid X-Desktop-Device-Token header value: CR, LF or NUL");
        EXPECT_FALSE(api.deregister_desktop_device(token));
    }
    EXPECT_TRUE(fake.requests().empty());
    // A value without them goes out as it is.
    ASSERT_TRUE(api.me("tok\tA"));
    // A tab is a control character too, but it is allowed inside a header value and must arrive
    // unchanged.
    EXPECT_EQ(fake.requests().at(0).header("X-Workstation-Token"), "tok\tA");
}

TEST(ServiceApi, RefusesAnUntrustedCertificate) {
    FakeService fake(FakeService::Options{.https = true});
    ASSERT_TRUE(fake.running());
    // The server itself works: a client that skips verification gets its reply.
    httplib::SSLClient unverified("127.0.0.1", fake.port());
    // Turned off for this probe client only. The client under test is created below with no such
    // setting.
    unverified.enable_server_certificate_verification(false);
    auto reply = unverified.Get("/api/v1/workstations/me");
    ASSERT_TRUE(reply);
    // No reply is registered for the path, so a 404 is the sign that the handshake and the HTTP
    // exchange both worked. A failure further down is then down to the certificate and not to a
    // broken server.
    EXPECT_EQ(reply->status, 404);
    // Removes the probe's request from the log, or the final check for an empty log would count
    // it.
    fake.take_requests();

    const Api api = client(fake.base_url());
    auto result = api.me("tok-secret");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().status);
    EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
    EXPECT_TRUE(fake.requests().empty());  // the token never left
}

// A given proxy is every request's, whatever the desktop's resolver or no_proxy say (the desktop's own
// choice: tests/integration/proxy_test.cpp).
TEST(ServiceApi, UsesTheGivenProxy) {
    // Each of the three servers answers any path with an id of its own, so the id in the reply
    // tells which route the request took.
    FakeService proxy;
    proxy.set_fallback(FakeReply::json(200, R"({"id":"via-proxy","scopes":[]})"));
    FakeService desktops;
    desktops.set_fallback(FakeReply::json(200, R"({"id":"via-desktops-proxy","scopes":[]})"));
    support::ScopedEnv env;
    env.set("no_proxy", "127.0.0.1").unset("NO_PROXY");
    g_autoptr(GProxyResolver) resolver = g_simple_proxy_resolver_new(desktops.base_url().c_str(), nullptr);

    // The service is a second loopback server (a numeric address: no test asks the system resolver).
    FakeService direct;
    direct.set_fallback(FakeReply::json(200, R"({"id":"direct","scopes":[]})"));
    const std::string service = direct.base_url();

    // The resolver passed last points to the desktops server. It stands for the desktop's choice,
    // which the explicit proxy has to override.
    auto explicit_proxy = Api::create(service, proxy.base_url(), std::chrono::seconds(10), platform::proxy::of(resolver));
    ASSERT_TRUE(explicit_proxy);
    auto self = explicit_proxy->me("t");
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_EQ(self->id, "via-proxy");
    auto requests = proxy.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy for plain HTTP is sent the whole URL as the target, where a server asked directly
    // sees only the path.
    EXPECT_EQ(requests[0].target, service + "/api/v1/workstations/me");
    // Taking the logs here also empties them, so the counts after the next request cover that
    // request alone.
    EXPECT_TRUE(direct.take_requests().empty());
    EXPECT_TRUE(desktops.take_requests().empty());

    // A blank proxy is no proxy: the request goes where the desktop says, here straight to the service.
    auto blank = client(service, "   ");
    auto straight = blank.me("t");
    ASSERT_TRUE(straight) << straight.error().text();
    EXPECT_EQ(straight->id, "direct");
    EXPECT_TRUE(proxy.take_requests().empty());
    EXPECT_EQ(direct.take_requests().size(), 1u);

    // The bracket opens an IPv6 address that is never closed. Unlike an invalid base, an invalid
    // proxy is refused by create itself.
    EXPECT_FALSE(Api::create(service, "http://[bad"));
}

TEST(ServiceApi, OneClientKeepsItsConnectionAndServesSeveralThreadsAtOnce) {
    FakeService fake;
    fake.set_default("GET", "/api/v1/workstations/me", FakeReply::json(200, R"({"id":"w1","scopes":[]})"));
    const Api api = client(fake.base_url());
    // The first call opens the connection and the second should find it still open. They run one
    // after the other, because calls at the same time could not share it in this way.
    ASSERT_TRUE(api.me("t"));
    ASSERT_TRUE(api.me("t"));
    auto sequential = fake.take_requests();
    ASSERT_EQ(sequential.size(), 2u);
    EXPECT_EQ(sequential[0].header("REMOTE_PORT"), sequential[1].header("REMOTE_PORT"));  // the same connection

    // Atomic because eight threads add to it at once. Each successful call adds 1 and a failed one
    // 0, so 8 threads with 10 calls each must reach 80.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The threads all use the same client and counter by reference, which is valid because
        // both outlive the joins below.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) ok += bool(api.me("t"));
        });
    }
    // All the threads must have ended before the total is read, and a std::thread destroyed while
    // still joinable would terminate the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 80);
}

}  // namespace
