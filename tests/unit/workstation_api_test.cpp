/*
 * Checks the data exchanged with the workstation API, without any network. Replies become either
 * an ApiError, which carries a code and whether a retry makes sense, or a record made by
 * decode<T>, which takes a JSON object or an array in field order and is strict about the fields
 * it reads but lenient about unknown members. Requests are compared as exact text, so key order,
 * spacing, null against empty and the cut of long errors are all fixed here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workstation/api.h"

namespace {

using namespace workstation::api;

// The code is the body's "detail", taken only from a JSON object and only if it is a string;
// otherwise it stays empty and text() gives the bare status. Retryable are 408, 429 and 500 to
// 599, so 499 and 600 mark the edges.
TEST(ApiError, TextFormsRetryabilityAndReasonPhrases) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> code;
        std::string message;
        std::string text;
        bool retryable;
    };
    const Case cases[] = {
        {404, R"({"detail":"x"})", "x", "HTTP 404 Not Found", "HTTP 404 x", false},
        {502, "<html><body>Bad gateway</body></html>", std::nullopt, "HTTP 502 Bad Gateway", "HTTP 502", true},
        {400, R"({"detail":["a"]})", std::nullopt, "HTTP 400 Bad Request", "HTTP 400", false},
        {409, R"({"detail":3})", std::nullopt, "HTTP 409 Conflict", "HTTP 409", false},
        {401, "", std::nullopt, "HTTP 401 Unauthorized", "HTTP 401", false},
        {403, R"(["detail"])", std::nullopt, "HTTP 403 Forbidden", "HTTP 403", false},
        {408, R"({"detail":"slow","other":1})", "slow", "HTTP 408 Request Timeout", "HTTP 408 slow", true},
        {429, "{}", std::nullopt, "HTTP 429 Too Many Requests", "HTTP 429", true},
        {500, "", std::nullopt, "HTTP 500 Internal Server Error", "HTTP 500", true},
        {599, "", std::nullopt, "HTTP 599 <unknown status code>", "HTTP 599", true},
        {499, "", std::nullopt, "HTTP 499 <unknown status code>", "HTTP 499", false},
        {600, "", std::nullopt, "HTTP 600 <unknown status code>", "HTTP 600", false},
        {300, "", std::nullopt, "HTTP 300 Multiple Choices", "HTTP 300", false},
    };
    for (const auto& c : cases) {
        // Nothing here may throw or fail on a body that is not JSON, such as a proxy's HTML page:
        // the status alone must still make an error.
        ApiError e = ApiError::from_reply(c.status, c.body);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.code, c.code) << c.status;
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.text(), c.text);
        // Formatting with fmt gives text(), with the server's code, and not message with its
        // reason phrase.
        EXPECT_EQ(fmt::format("{}", e), c.text);
        EXPECT_EQ(e.retryable(), c.retryable) << c.status;
    }
    ApiError none = ApiError::network("Could not connect");
    EXPECT_EQ(none.text(), "no answer: Could not connect");
    EXPECT_FALSE(none.code);
    EXPECT_TRUE(none.retryable());
    // A request that could not be sent got no answer either, but sending it again cannot help.
    ApiError unsent = ApiError::not_sent("invalid X-Workstation-Token header value: CR, LF or NUL");
    // Neither error has a status, so a missing status cannot by itself mean "try again".
    EXPECT_FALSE(unsent.status);
    EXPECT_FALSE(unsent.retryable());
}

// The length is not checked here: seven characters come back as seven, and refusing them is left
// to the caller.
TEST(PairingCode, KeepsAsciiLettersAndDigitsUpperCased) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\xA9123"
    // would be read as one escape and not as a byte followed by 123.
    const std::pair<std::string, std::string> cases[] = {
        {"ab12-cd 34", "AB12CD34"},
        {" a b-c.d_e/f 1 2 ", "ABCDEF12"},
        {"ABCD\xC3\xA9" "123", "ABCD123"},   // é is dropped, leaving 7 characters
        {"\xEF\xBC\x91" "2345678", "2345678"},  // a full-width 1 is dropped
        {"", ""},
    };
    for (const auto& [typed, code] : cases) EXPECT_EQ(pairing_code(typed), code) << typed;
}

// Decoding: one table per record of bodies that must decode, and of bodies that must not.
TEST(ReplyRecords, WorkstationSelfAndPaired) {
    // Members may come in any order, with white space around the object, and an unknown one is
    // skipped together with all it holds.
    auto self = decode<WorkstationSelf>(R"( {"scopes":["cards","print"],"id":"w1","name":"Desk","extra":{"a":[1]}} )");
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ(self->id, "w1");
    EXPECT_EQ(self->name, "Desk");
    EXPECT_EQ(self->scopes, (std::vector<std::string>{"cards", "print"}));

    // A missing name and a null one are the same. In the array form the place must still be
    // filled, with null, as fields are found by position: id, name, scopes.
    for (const char* nameless : {R"({"id":"w1","scopes":[]})", R"({"id":"w1","name":null,"scopes":[]})",
                                 R"(["w1",null,[]])"}) {
        auto s = decode<WorkstationSelf>(nameless);
        ASSERT_TRUE(s) << nameless << ": " << s.error();
        EXPECT_FALSE(s->name);
    }
    // A doubled key that the record does not read is skipped like any other unknown member, and so is one
    // whose number is beyond the range of a double.
    EXPECT_TRUE(decode<WorkstationSelf>(R"({"id":"w1","scopes":[],"x":1,"x":2})"));
    // 1e400 is valid JSON although no double can hold it, so an unread member with such a number
    // must not cost the whole reply, at whatever depth it sits.
    EXPECT_TRUE(decode<WorkstationSelf>(R"({"x":1e400,"id":"w1","y":[-1E+400,{"z":1e999}],"scopes":[],"n":null})"));

    // A body fails as a whole; no half-filled record comes out. The strictness covers the record's
    // own keys, the types of their values and anything left after the end.
    for (const char* bad : {
             R"({"id":"w1","name":"Desk"})",                  // no scopes
             R"({"id":7,"scopes":[]})",                       // an id must be a string
             R"({"id":"w1","scopes":[1]})",
             R"({"id":"w1","scopes":"cards"})",
             R"({"id":"w1","id":"w2","scopes":[]})",          // a record's key given twice
             R"({"id":"w1","name":1e400,"scopes":[]})",       // a field never takes a number beyond a double
             R"(["w1",1e400,[]])",
             R"({"id":"w1","scopes":["a",-1e400]})",
             "1e400",
             R"({"x":1e400.5,"id":"w1","scopes":[]})",        // not JSON: the number runs on
             R"(["w1",[]])",                                  // the array form needs every field
             R"(["w1",null,[],"more"])",
             R"("w1")", "", "null", R"({"id":"w1","scopes":[]} x)",
             "\xEF\xBB\xBF{\"id\":\"w1\",\"scopes\":[]}",     // a byte-order mark
         }) {
        EXPECT_FALSE(decode<WorkstationSelf>(bad)) << bad;
    }

    // The forms may be mixed: here an array stands inside an object.
    auto paired = decode<Paired>(R"({"workstation":["w1","Desk",["cards"]],"token":"secret"})");
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->token, "secret");
    EXPECT_EQ(paired->workstation.id, "w1");
    // An error in the nested record, here its missing scopes, fails the outer one.
    EXPECT_FALSE(decode<Paired>(R"({"token":"secret","workstation":{"id":"w1"}})"));
    EXPECT_FALSE(decode<Paired>(R"({"token":"secret"})"));
    EXPECT_FALSE(decode<Paired>(
        R"({"token":"t","workstation":{"id":"w1","scopes":[],"scopes":[]}})"));  // doubled inside the nested record
}

// Every field is required, and types are not converted: 0 does not pass for false, nor null for a
// text.
TEST(ReplyRecords, ChipReadOutAndPrintJob) {
    auto out = decode<ChipReadOut>(R"({"status":"already_read","read_at":"2026-12-16T10:00:00Z","card_expired":true})");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, "already_read");
    EXPECT_TRUE(out->card_expired);
    EXPECT_TRUE(decode<ChipReadOut>(R"({"status":"recorded","read_at":"t","card_expired":false,"x":1e400})"));
    for (const char* bad : {
             R"({"status":"recorded","read_at":null,"card_expired":false})",
             R"({"status":"recorded","read_at":"t","card_expired":0})",
             R"({"status":"recorded","read_at":"t"})",
         }) {
        EXPECT_FALSE(decode<ChipReadOut>(bad)) << bad;
    }

    auto object = decode<PrintJob>(R"({"id":"j1","payload":"QUJD","device_key":"usb:04b8:0e15","queue_name":null})");
    auto array = decode<PrintJob>(R"(["j1","QUJD","usb:04b8:0e15",null])");
    ASSERT_TRUE(object) << object.error();
    ASSERT_TRUE(array) << array.error();
    // Both forms must give the same job, so one set of checks runs over the two.
    for (const auto* job : {&*object, &*array}) {
        EXPECT_EQ(job->id, "j1");
        EXPECT_EQ(job->payload, "QUJD");
        EXPECT_EQ(job->device_key, "usb:04b8:0e15");
        EXPECT_FALSE(job->queue_name);
    }
    // In an object device_key and queue_name may be left out; the array below fails because its
    // two places are missing. An empty payload is accepted at this stage.
    EXPECT_TRUE(decode<PrintJob>(R"({"id":"j1","payload":""})"));
    EXPECT_FALSE(decode<PrintJob>(R"(["j1","QUJD"])"));
    EXPECT_FALSE(decode<PrintJob>(R"({"id":1,"payload":""})"));
    EXPECT_FALSE(decode<PrintJob>(R"({"id":"j1","payload":"","queue_name":5})"));
}

// unread is an unsigned 32-bit number: 4294967295 is the largest that fits and 4294967296 is
// refused, not wrapped to 0. 1.0 is refused as well, as it is not written as an integer.
TEST(ReplyRecords, DesktopPushBatch) {
    // Used again in the last bad body, where this good message does not save the batch.
    const std::string push = R"({"id":"m1","title":"T","body":"B Jan","body_without_name":"B","path":"/a"})";
    auto batch = decode<DesktopPushBatch>(R"({"unread":4294967295,"messages":[)" + push + R"(,["m2","T2","b","b","/b"]]})");
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->messages.size(), 2u);
    EXPECT_EQ(batch->messages[0].body, "B Jan");
    EXPECT_EQ(batch->messages[1].path, "/b");
    EXPECT_EQ(batch->unread, 4294967295u);
    EXPECT_TRUE(decode<DesktopPushBatch>(R"([[],0])"));

    // Rows are std::string, as one of them is put together at run time.
    for (const std::string& bad : std::vector<std::string>{
             R"({"messages":[],"unread":4294967296})",
             R"({"messages":[],"unread":-1})",
             R"({"messages":[],"unread":1.0})",
             R"({"messages":[],"unread":"1"})",
             R"({"messages":{},"unread":1})",
             R"({"unread":1})",
             // one message whose id is a number spoils the whole batch
             R"({"messages":[)" + push + R"(,{"id":2,"title":"T","body":"B","body_without_name":"B","path":"/"}],"unread":1})",
         }) {
        EXPECT_FALSE(decode<DesktopPushBatch>(bad)) << bad;
    }
}

// Keys are in alphabetical order and there is no white space, so each body can be compared as a
// whole. A missing value is sent as null and its key is kept.
TEST(RequestBodies, AreCompactWithSortedKeys) {
    EXPECT_EQ(pairing_body("AB12CD34", std::nullopt), R"({"computer_name":null,"pairing_code":"AB12CD34"})");
    EXPECT_EQ(pairing_body("AB12CD34", "Jan's \"desk\""),
              R"({"computer_name":"Jan's \"desk\"","pairing_code":"AB12CD34"})");
    EXPECT_EQ(signed_in_body(std::nullopt), R"({"access_token":null})");
    // No error text means the job was printed; any text makes it failed and goes along.
    EXPECT_EQ(print_job_result_body(std::nullopt), R"({"status":"printed"})");

    // The error text is cut at 300 characters, never inside one.
    std::string two_byte_300;
    // 300 characters but 600 bytes: it must pass uncut, which a limit counted in bytes would not
    // allow.
    for (int i = 0; i < 300; ++i) two_byte_300 += "\xC3\xA9";
    EXPECT_EQ(print_job_result_body(two_byte_300), R"({"error":")" + two_byte_300 + R"(","status":"failed"})");
    // 299 letters and the é make 300 characters, so the é stays whole, both bytes of it, and only
    // the "!" is dropped.
    EXPECT_EQ(print_job_result_body(std::string(299, 'x') + "\xC3\xA9!"),
              R"({"error":")" + std::string(299, 'x') + "\xC3\xA9" + R"(","status":"failed"})");
    EXPECT_EQ(print_job_result_body(std::string(301, 'x')),
              R"({"error":")" + std::string(300, 'x') + R"(","status":"failed"})");

    // Bytes are sent as base64: "abc" becomes YWJj, and the single byte 0xff becomes /w== with its
    // padding.
    const workstation::belpic::Bytes id{'a', 'b', 'c'}, sig{0xff}, cert{};
    // A file that was not read is null, while the certificate, read but empty, is "": the server
    // can tell the two apart.
    workstation::belpic::ChipFiles partial{id, sig, cert, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(chip_read_body(partial),
              R"({"address_file":null,"address_signature":null,"identity_file":"YWJj","identity_signature":"/w==",)"
              R"("photo":null,"rrn_certificate":""})");
    const workstation::belpic::Bytes empty{}, photo{0, 1, 2, 3};
    // Now the empty address file is present, so it is sent as "" where the partial read sent null.
    workstation::belpic::ChipFiles full{id, sig, cert, empty, sig, photo};
    EXPECT_EQ(chip_read_body(full),
              R"({"address_file":"","address_signature":"/w==","identity_file":"YWJj","identity_signature":"/w==",)"
              R"("photo":"AAECAw==","rrn_certificate":""})");

    // No printers still gives a list, an empty one, and neither null nor a missing key.
    EXPECT_EQ(printers_body({}), R"({"devices":[]})");
}

}  // namespace
