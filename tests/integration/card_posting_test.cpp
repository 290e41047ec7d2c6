// Handing card reads to the fake service: what is sent, the retry policy, and how every answer maps to
// an outcome, the token guard of a 401 included.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/base64.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/sample_card.h"
#include "workstation/session.h"

namespace {

namespace belpic = workstation::belpic;
using support::FakeReply;
using support::FakeService;
using workstation::session::Outcome;
using workstation::session::Session;

// Runs a Session against a fake service on this machine and compares what was sent, how often, and
// which Outcome came back. Each test builds a Rig, which puts a token in an in-memory keychain
// under the fake's base URL, scripts the fake's replies, and hands a card read to the session. The
// retry delays are recorded instead of slept, so they show how many retries took place and give a
// test a moment to act between two attempts. Replies have to be scripted before the read is
// handled, because handling runs through all its attempts before it returns.
const std::string CHIP = "/api/v1/card-reads/chip";
const std::string UNREADABLE = "/api/v1/workstations/me/chip-unreadable";

std::string b64(const belpic::Bytes& b) { return common::base64::encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// Without the optional files both address members are unset, which the request body shows as null.
// The photo is emptied in either case, so a body built from this sample can tell an absent file
// from one of zero bytes.
belpic::ChipFiles sample_chip(bool with_optional = true) {
    belpic::ChipFiles chip = support::sample_chip_files();
    if (!with_optional) {
        chip.address_file.reset();
        chip.address_signature.reset();
    }
    chip.photo = belpic::Bytes{};  // present but empty: "" rather than null
    return chip;
}

// The token is saved under the same base URL that the session's token entry is given, and before
// the session is built. Passing nullopt leaves the keychain empty, which is how the tests make an
// unpaired computer. The session is declared after the fake and the keychain, so it is destroyed
// before them.
struct Rig {
    FakeService fake;
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
    std::unique_ptr<Session> session;
    std::vector<workstation::retry::Duration> sleeps;

    explicit Rig(std::optional<std::string> token = "tok-1") {
        if (token) (void)keychain->save(fake.base_url(), *token);
        auto api = workstation::api::Api::create(fake.base_url());
        EXPECT_TRUE(api) << api.error();
        session = std::make_unique<Session>(std::move(*api), workstation::token::Entry(keychain, fake.base_url()));
    }
    // Stands in for the wait between attempts: the delay is noted and control returns at once. A
    // read that takes 14 requests therefore finishes without real waiting and leaves 13 entries in
    // `sleeps`.
    Outcome handle(const workstation::session::Read& read) {
        return session->handle_with(read, [this](workstation::retry::Duration d) { sleeps.push_back(d); });
    }
};

// The body is compared as one string, so the order of the members, the lack of spaces, the two
// nulls and the empty photo all count. Parsing it first would hide a change in any of these except
// the values.
TEST(CardPosting, PostsTheSixFilesWithTheTokenByteForByte) {
    Rig rig;
    rig.fake.enqueue("POST", CHIP, FakeReply::json(201, R"({"status":"recorded","read_at":"t","card_expired":false})"));
    EXPECT_EQ(rig.handle(sample_chip(false)), Outcome{Outcome::Recorded});
    const auto requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, CHIP);
    EXPECT_EQ(requests[0].header("X-Workstation-Token"), "tok-1");
    const auto files = support::sample_eid_files();
    EXPECT_EQ(requests[0].body, R"({"address_file":null,"address_signature":null,"identity_file":")" +
                                    b64(files.at(belpic::IDENTITY_FILE)) + R"(","identity_signature":")" +
                                    b64(files.at(belpic::IDENTITY_SIGNATURE)) + R"(","photo":"","rrn_certificate":")" +
                                    b64(files.at(belpic::RRN_CERTIFICATE)) + R"("})");
}

// Table of replies against outcome, number of requests and log text, with a new service and
// session for each row.
TEST(CardPosting, AnswersMapToOutcomes) {
    struct Case {
        const char* what;
        std::vector<FakeReply> replies;  // the last one repeats
        Outcome outcome;
        size_t requests;
        const char* log;
    };
    const auto reply = [](int status, std::string body) { return FakeReply::json(status, std::move(body)); };
    // A 404 or 403 ends the read after one request, while 503, 429 and a 201 that cannot be
    // decoded are tried again. The member with 1e400 must not spoil a reply whose known members
    // are fine. In the row whose body breaks off, the status alone is enough to settle the
    // outcome.
    const std::vector<Case> cases{
        {"expired card", {reply(201, R"({"status":"recorded","read_at":"t","card_expired":true})")},
         {Outcome::Recorded}, 1, "INFO  read posted: recorded (card expired)\n"},
        {"empty status", {reply(201, R"({"status":"","read_at":"t","card_expired":false})")}, {Outcome::Recorded}, 1,
         "INFO  read posted: recorded\n"},
        {"already read", {reply(200, R"({"status":"already_read","read_at":"t","card_expired":false})")},
         {Outcome::AlreadyRead}, 1, "INFO  read posted: already read today\n"},
        {"404", {reply(404, R"({"detail":"no_session"})")}, {Outcome::NoSession}, 1, "INFO  read posted: HTTP 404"},
        {"403 with code", {reply(403, R"({"detail":"card_blocked"})")}, Outcome::refused("card_blocked"), 1,
         "INFO  API call failed: HTTP 403"},
        {"403 without code", {reply(403, "oops")}, Outcome::refused("HTTP 403"), 1, "INFO  API call failed: HTTP 403"},
        {"503 then recorded", {reply(503, "{}"), reply(429, "{}"), reply(201, R"({"status":"x","read_at":"t","card_expired":false})")},
         {Outcome::Recorded}, 3, "read posted: recorded"},
        {"503 for ever", {reply(503, "{}")}, {Outcome::Unreachable}, 14, "INFO  API call failed: HTTP 503"},
        {"undecodable reply", {reply(201, "not json")}, {Outcome::Unreachable}, 14, "INFO  API call failed: no answer"},
        {"unknown member beyond a double", {reply(201, R"({"status":"x","read_at":"t","card_expired":false,"x":1e400})")},
         {Outcome::Recorded}, 1, "INFO  read posted: recorded\n"},
        {"404 whose body breaks off", {FakeReply{404, R"({"detail":"no_session"})", {}, {}, true}}, {Outcome::NoSession},
         1, "INFO  read posted: HTTP 404\n"},
    };
    for (const Case& c : cases) {
        support::LogCapture log;
        Rig rig;
        // Queues all replies but the last, which becomes the default and so answers every further
        // request. With 503, 429, 201 the first two are queued and the third request gets the 201;
        // with a single reply nothing is queued.
        for (size_t i = 0; i + 1 < c.replies.size(); ++i) rig.fake.enqueue("POST", CHIP, c.replies[i]);
        rig.fake.set_default("POST", CHIP, c.replies.back());
        EXPECT_EQ(rig.handle(sample_chip()), c.outcome) << c.what;
        EXPECT_EQ(rig.fake.requests().size(), c.requests) << c.what;
        // The first request has no delay before it, so three requests mean two delays.
        EXPECT_EQ(rig.sleeps.size(), c.requests - 1) << c.what;
        // Exactly one matching line is expected even when the read took 14 attempts: the result is
        // logged per read, not per attempt.
        EXPECT_EQ(log.count(c.log), 1u) << c.what << "\n" << log.text();
        // None of these answers costs the computer its pairing, not even a 403 or a read that was
        // given up.
        EXPECT_EQ(rig.session->token(), "tok-1") << c.what;
    }
}

TEST(CardPosting, RetriesFollowThePolicyWithOneTokenCopy) {
    Rig rig;
    rig.fake.set_default("POST", CHIP, FakeReply::json(503, "{}"));
    EXPECT_EQ(rig.handle(sample_chip()), Outcome{Outcome::Unreachable});
    // Compares the delays themselves and their order, where the table above only counts them.
    EXPECT_EQ(rig.sleeps, workstation::retry::POLICY.delays());
    for (const auto& r : rig.fake.requests()) EXPECT_EQ(r.header("X-Workstation-Token"), "tok-1");
}

// The token is dropped from the session and the keychain only if it is still the one the refused
// request carried.
TEST(CardPosting, A401ForgetsOnlyTheTokenItWasSentWith) {
    {
        Rig rig;
        rig.fake.set_default("POST", CHIP, FakeReply::json(401, R"({"detail":"revoked"})"));
        EXPECT_EQ(rig.handle(sample_chip()), Outcome{Outcome::Revoked});
        EXPECT_EQ(rig.session->token(), std::nullopt);
        // The star unwraps the keychain's result, so this expects a load that worked and found no
        // token, not a load that failed.
        EXPECT_EQ(*rig.keychain->load(rig.fake.base_url()), std::nullopt);
    }
    {
        // Paired again while the old token's post was waiting to be retried: the new token stays.
        Rig rig;
        rig.fake.enqueue("POST", CHIP, FakeReply::json(503, "{}"));
        rig.fake.set_default("POST", CHIP, FakeReply::json(401, R"({"detail":"revoked"})"));
        // The callback runs between the 503 and the second attempt, so the new pairing lands in
        // mid-retry every time, with no second thread or timing involved.
        Outcome outcome = rig.session->handle_with(sample_chip(), [&](auto) { (void)rig.session->adopt("tok-2"); });
        // The 401 speaks of tok-1 while the session now holds tok-2, so it counts as a plain
        // refusal with the reply's detail and not as Revoked.
        EXPECT_EQ(outcome, Outcome::refused("revoked"));
        EXPECT_EQ(rig.session->token(), "tok-2");
        EXPECT_EQ(*rig.keychain->load(rig.fake.base_url()), "tok-2");
        // The retry after the new pairing still sends tok-1: one read keeps the token it started
        // with through all its attempts.
        for (const auto& r : rig.fake.requests()) EXPECT_EQ(r.header("X-Workstation-Token"), "tok-1");
    }
}

// The status is enough to revoke. Were the broken body treated as no answer, the request would be
// repeated and the token kept.
TEST(CardPosting, A401WhoseBodyBreaksOffStillRevokes) {
    Rig rig;
    rig.fake.set_default("POST", CHIP, FakeReply{401, R"({"detail":"revoked"})", {}, {}, true});
    EXPECT_EQ(rig.handle(sample_chip()), Outcome{Outcome::Revoked});
    EXPECT_EQ(rig.fake.requests().size(), 1u);
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_EQ(rig.session->token(), std::nullopt);
}

// A token that cannot go into a header is refused before sending, once: no retry can ever pass.
TEST(CardPosting, ATokenThatCannotBeSentIsNotRetried) {
    // Written into a header as it is, the line break would end the token's header and begin
    // another one named X-Injected.
    Rig rig("tok\nX-Injected: yes");
    support::LogCapture log;
    EXPECT_EQ(rig.handle(sample_chip()), Outcome{Outcome::Unreachable});
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_TRUE(rig.fake.requests().empty());
    EXPECT_EQ(log.count("API call failed: no answer: invalid X-Workstation-Token header value: CR, LF or NUL"), 1u)
        << log.text();
}

// A chip that could not be read is reported to its own path. The outcome stays ChipUnreadable
// whether the report is accepted, refused or given up after 14 requests; only a 401 for the
// current token changes it, to Revoked.
TEST(CardPosting, UnreadableChipsAreReportedWhenPaired) {
    const auto unreadable = belpic::Result<belpic::ChipFiles>(common::unexpected(belpic::ReadError::bad_status(belpic::IDENTITY_SIGNATURE, 0x6982)));
    struct Case {
        const char* what;
        FakeReply reply;
        Outcome outcome;
        size_t requests;
    };
    for (const Case& c : {Case{"204", FakeReply{204}, {Outcome::ChipUnreadable}, 1},
                          Case{"404", FakeReply::json(404, R"({"detail":"x"})"), {Outcome::ChipUnreadable}, 1},
                          Case{"503", FakeReply::json(503, "{}"), {Outcome::ChipUnreadable}, 14},
                          Case{"401", FakeReply::json(401, "{}"), {Outcome::Revoked}, 1}}) {
        Rig rig;
        rig.fake.set_default("POST", UNREADABLE, c.reply);
        EXPECT_EQ(rig.handle(unreadable), c.outcome) << c.what;
        const auto requests = rig.fake.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.what;
        EXPECT_EQ(requests[0].header("X-Workstation-Token"), "tok-1");
        // The report is an empty post: the token says which workstation it is, and nothing about
        // the card or the error goes with it.
        EXPECT_EQ(requests[0].body, "");
    }
    {
        // A 401 for a token that a new pairing replaced meanwhile is not a revocation: the chip stays unreadable.
        Rig rig;
        rig.fake.enqueue("POST", UNREADABLE, FakeReply::json(503, "{}"));
        rig.fake.set_default("POST", UNREADABLE, FakeReply::json(401, R"({"detail":"revoked"})"));
        // As with the chip post, the new pairing arrives between the 503 and the 401, so the 401
        // concerns a token no longer in use.
        Outcome outcome = rig.session->handle_with(unreadable, [&](auto) { (void)rig.session->adopt("tok-2"); });
        EXPECT_EQ(outcome, Outcome{Outcome::ChipUnreadable});
        EXPECT_EQ(rig.session->token(), "tok-2");
    }
    // Without a token there is nobody to report as, so the same outcome is reached without a
    // request.
    Rig unpaired(std::nullopt);
    EXPECT_EQ(unpaired.handle(unreadable), Outcome{Outcome::ChipUnreadable});
    EXPECT_TRUE(unpaired.fake.requests().empty());
}

// These reads end on the computer itself. A card taken out or reset gives Silent, and only a good
// read asks for a pairing: a foreign card gives NotBelgian on paired and unpaired computers alike.
TEST(CardPosting, NothingIsSentForOtherCardsRemovalsAndUnpairedComputers) {
    Rig rig;
    EXPECT_EQ(rig.handle(common::unexpected(belpic::ReadError::not_eid(0x6A82))), Outcome{Outcome::NotBelgian});
    EXPECT_EQ(rig.handle(common::unexpected(belpic::ReadError::card_removed())), Outcome{Outcome::Silent});
    EXPECT_EQ(rig.handle(common::unexpected(belpic::ReadError::card_reset())), Outcome{Outcome::Silent});
    Rig unpaired(std::nullopt);
    EXPECT_EQ(unpaired.handle(sample_chip()), Outcome{Outcome::NotPaired});
    EXPECT_EQ(unpaired.handle(common::unexpected(belpic::ReadError::not_eid(0x6E00))), Outcome{Outcome::NotBelgian});
    EXPECT_TRUE(rig.fake.requests().empty());
    EXPECT_TRUE(unpaired.fake.requests().empty());
}

}  // namespace
