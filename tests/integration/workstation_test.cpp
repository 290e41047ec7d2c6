// The workstation against the fake service over loopback, with an in-memory keychain, an offline cache on
// that keychain, the settings in a private folder and a clock that never waits: pairing, unpairing, the
// pairing check, revocation and the signed-in member, with what each changes and sends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/services.h"
#include "offline_cache/offline_cache.h"
#include "platform/settings.h"
#include "shell/executor.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_shell.h"
#include "support/temp_env.h"
#include "support/threads.h"
#include "workstation/workstation.h"

namespace {

using namespace std::chrono_literals;
using support::FakeReply;
using support::FakeService;
using workstation::Status;
using workstation::Workstation;

const std::string PAIR = "/api/v1/workstations/pair";
const std::string ME = "/api/v1/workstations/me";
const std::string SIGNED_IN = "/api/v1/workstations/me/signed-in";
const std::string PAIRED_REPLY =
    R"({"token":"tok-secret-1","workstation":{"id":"w1","name":"Reception","scopes":["card_reads"]}})";

struct Rig {
    support::TempDir dir;
    support::ScopedEnv env;
    FakeService fake;
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
    testing::FakeApp app;
    std::shared_ptr<SettingsState> settings = std::make_shared<SettingsState>(platform::settings::Settings{});
    std::shared_ptr<offline_cache::OfflineCache> cache;
    std::vector<std::string> shown;  // "tray <json>" and "pages <json>" in order
    std::mutex shown_mutex;
    std::vector<std::chrono::nanoseconds> slept;
    std::optional<std::string> computer = "Desk \"2\"";
    std::shared_ptr<Workstation> ws;

    explicit Rig(std::optional<std::string> token = std::nullopt) {
        env.set("XDG_CONFIG_HOME", dir / "config");
        if (token) (void)keychain->save(fake.base_url(), *token);
        cache = std::make_shared<offline_cache::OfflineCache>(
            dir / "cache.bin",
            std::make_unique<offline_cache::OsKeyStore>(keychain, offline_cache::account_for(fake.base_url())));
        app.state().manage(settings);
        app.state().manage(cache);

        workstation::Options options;
        options.keychain = keychain;
        options.computer_name = [this] { return computer; };
        options.clock.sleep = [this](std::chrono::nanoseconds d) {
            std::lock_guard lock(shown_mutex);
            slept.push_back(d);
        };
        options.outlets.tray = [this](shell::App&, const Status& s) { note("tray " + s.serialize()); };
        options.outlets.pages = [this](shell::App&, const Status& s) { note("pages " + s.serialize()); };
        auto made = Workstation::create(fake.base_url(), true, options);
        EXPECT_TRUE(made) << made.error();
        ws = *made;
    }
    void note(std::string line) {
        std::lock_guard lock(shown_mutex);
        shown.push_back(std::move(line));
    }
    std::optional<std::string> stored_token() {
        auto entries = keychain->entries();
        auto it = entries.find(fake.base_url());
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    // Puts a member's snapshot in the offline cache, as a signed-in page would.
    void fill_cache() {
        cache->wipe(std::string("member-7"));
        auto written = cache->write(common::json::Json{{"user", {{"id", "member-7"}}}, {"appointments", 3}});
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(cache->read());
    }
};

TEST(WorkstationService, PairsWithANormalisedCodeAndStoresTheToken) {
    Rig rig;
    rig.fake.enqueue("POST", PAIR, FakeReply::json(200, PAIRED_REPLY));
    testing::internal::CaptureStderr();
    auto status = rig.ws->pair(rig.app, "ab12-cd34");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();

    auto requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"computer_name":"Desk \"2\"","pairing_code":"AB12CD34"})");
    EXPECT_FALSE(requests[0].header("X-Workstation-Token"));

    EXPECT_EQ(status->serialize(),
              R"({"paired":true,"autoPair":true,"workstationId":"w1","name":"Reception","readers":0,"printers":[]})");
    EXPECT_EQ(rig.stored_token(), "tok-secret-1");
    EXPECT_EQ(rig.ws->session()->token(), "tok-secret-1");
    // The reply of the command and the event to the pages carry the same status, the tray told first.
    ASSERT_EQ(rig.shown.size(), 2u);
    EXPECT_EQ(rig.shown[0], "tray " + status->serialize());
    EXPECT_EQ(rig.shown[1], "pages " + status->serialize());
    EXPECT_NE(log.find("INFO  paired\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-secret-1"), std::string::npos);

    // Pairing again on a paired computer sends nothing.
    auto again = rig.ws->pair(rig.app, "ab12-cd34");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "already_paired");
    EXPECT_TRUE(rig.fake.take_requests().empty());
}

TEST(WorkstationService, PairingFailuresLeaveTheComputerUnpaired) {
    struct Case {
        std::string name;
        std::optional<FakeReply> reply;  // none: the service is down
        std::string code;
        std::string error;
        bool keychain_fails = false;
        size_t requests = 1;
    };
    const std::vector<Case> cases = {
        {"bad code", std::nullopt, "ab12cd3", "invalid_code", false, 0},
        {"service detail", FakeReply::json(400, R"({"detail":"code_expired"})"), "abcd1234", "code_expired"},
        {"reply without code", FakeReply::json(500, "oops"), "abcd1234", "pairing_failed"},
        {"no answer", FakeReply{200, "", {}, 0ms, true}, "abcd1234", "pairing_failed"},
        {"service down", std::nullopt, "abcd1234", "pairing_failed", false, 0},
        {"keychain refuses", FakeReply::json(200, PAIRED_REPLY), "abcd1234", "the keychain is locked", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.reply) rig.fake.enqueue("POST", PAIR, *c.reply);
        else if (c.code.size() == 8) rig.fake.stop();
        if (c.keychain_fails) rig.keychain->fail_with("the keychain is locked");
        testing::internal::CaptureStderr();
        auto r = rig.ws->pair(rig.app, c.code);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rig.fake.take_requests().size(), c.requests);
        EXPECT_FALSE(rig.ws->session()->token());
        EXPECT_FALSE(rig.ws->status().paired);
        EXPECT_TRUE(rig.shown.empty());
        EXPECT_EQ(log.find("INFO  paired"), std::string::npos);
        EXPECT_EQ(log.find("tok-secret-1"), std::string::npos);
        if (c.requests == 1 && !c.keychain_fails) {
            EXPECT_NE(log.find("pairing failed: "), std::string::npos) << log;
        }
    }
}

TEST(WorkstationService, AComputerWithoutANamePairsWithNull) {
    Rig rig;
    rig.computer.reset();
    rig.fake.enqueue("POST", PAIR, FakeReply::json(200, R"({"token":"t","workstation":{"id":"w2","scopes":[]}})"));
    auto status = rig.ws->pair(rig.app, "ABCD1234");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(rig.fake.requests().at(0).body, R"({"computer_name":null,"pairing_code":"ABCD1234"})");
    EXPECT_FALSE(status->name);
    EXPECT_EQ(status->workstation_id, "w2");
}

TEST(WorkstationService, TwoPairingsAtOnceSendOneRequest) {
    Rig rig;
    FakeReply held = FakeReply::json(200, PAIRED_REPLY);
    held.gate = "pair";
    rig.fake.enqueue("POST", PAIR, held);
    rig.fake.enqueue("POST", PAIR, FakeReply::json(200, R"({"token":"other","workstation":{"id":"w9","scopes":[]}})"));

    support::CallOnThread<common::Expected<Status>> first([&] { return rig.ws->pair(rig.app, "abcd-1234"); });
    // The first one's request is at the service, its answer held: try the second.
    ASSERT_TRUE(rig.fake.wait_for_requests(1));
    auto second = rig.ws->pair(rig.app, "abcd-1234");
    rig.fake.release("pair");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "already_paired");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(rig.fake.requests().size(), 1u);
    EXPECT_EQ(rig.stored_token(), "tok-secret-1");
    EXPECT_EQ(done->workstation_id, "w1");
}

TEST(WorkstationService, APairingDuringAnUnpairingWaitsForItThenPairs) {
    Rig rig("tok-old");
    FakeReply held{204};
    held.gate = "unpair";
    rig.fake.enqueue("DELETE", ME, held);
    rig.fake.enqueue("POST", PAIR, FakeReply::json(200, PAIRED_REPLY));
    support::CallOnThread<int> unpairing([&] {
        rig.ws->unpair(rig.app);
        return 0;
    });
    ASSERT_TRUE(rig.fake.wait_for_requests(1));
    // While the service holds the unpairing's answer, a pairing waits for it: it neither answers
    // "already_paired" from the token still there nor sends anything.
    support::CallOnThread<common::Expected<Status>> pairing([&] { return rig.ws->pair(rig.app, "abcd-1234"); });
    ASSERT_TRUE(pairing.waits_or_ended());
    EXPECT_FALSE(pairing.ended());
    EXPECT_EQ(rig.fake.requests().size(), 1u);
    rig.fake.release("unpair");
    auto paired = pairing.get();
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->workstation_id, "w1");
    EXPECT_EQ(rig.stored_token(), "tok-secret-1");
    const auto requests = rig.fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[1].path, PAIR);
}

TEST(WorkstationService, UnpairingForgetsEverythingWhetherOrNotTheServiceAnswers) {
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "service reachable" : "service down");
        Rig rig("tok-old");
        rig.fill_cache();
        if (reachable) rig.fake.enqueue("DELETE", ME, FakeReply{204});
        else rig.fake.stop();
        testing::internal::CaptureStderr();
        rig.ws->unpair(rig.app);
        const std::string log = testing::internal::GetCapturedStderr();

        if (reachable) {
            auto requests = rig.fake.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "DELETE");
            EXPECT_EQ(requests[0].header("X-Workstation-Token"), "tok-old");
            EXPECT_EQ(log.find("revoking in Dovrel failed"), std::string::npos);
        } else {
            EXPECT_NE(log.find("revoking in Dovrel failed (no answer: "), std::string::npos) << log;
            EXPECT_NE(log.find("); forgetting the token here"), std::string::npos);
        }
        EXPECT_FALSE(rig.stored_token());
        EXPECT_FALSE(rig.ws->session()->token());
        EXPECT_FALSE(rig.cache->read());
        Status s = rig.ws->status();
        EXPECT_FALSE(s.paired);
        EXPECT_FALSE(s.auto_pair);
        EXPECT_FALSE(s.revoked);
        EXPECT_TRUE(rig.settings->get().workstation_declined);
        EXPECT_TRUE(platform::settings::Settings::load().workstation_declined);
        // Two notifications, each with tray then pages: automatic pairing off, then paired off.
        ASSERT_EQ(rig.shown.size(), 4u);
        EXPECT_EQ(rig.shown[1], R"(pages {"paired":true,"autoPair":false,"workstationId":null,"name":null,"readers":0,"printers":[]})");
        EXPECT_EQ(rig.shown[3], R"(pages {"paired":false,"autoPair":false,"workstationId":null,"name":null,"readers":0,"printers":[]})");
    }
}

TEST(WorkstationService, PairingCheckTakesTheRecordOrRevokesOrWaits) {
    Rig rig("tok-1");
    rig.fake.enqueue("GET", ME, FakeReply::json(200, R"({"id":"w1","name":"Front desk","scopes":[]})"));
    rig.ws->check_pairing(rig.app);
    EXPECT_EQ(rig.ws->status().name, "Front desk");
    EXPECT_EQ(rig.fake.take_requests().at(0).header("X-Workstation-Token"), "tok-1");

    // 404, a dropped answer and a service that is down change nothing and are tried only an hour later.
    rig.shown.clear();
    for (auto reply : {FakeReply::json(404, R"({"detail":"gone"})"), FakeReply{200, "", {}, 0ms, true}}) {
        rig.fake.enqueue("GET", ME, reply);
        testing::internal::CaptureStderr();
        rig.ws->check_pairing(rig.app);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("pairing check failed: "), std::string::npos);
    }
    EXPECT_EQ(rig.fake.take_requests().size(), 2u);
    EXPECT_TRUE(rig.shown.empty());
    EXPECT_TRUE(rig.ws->status().paired);

    // 401: revoked. The token is forgotten, the offline cache wiped, automatic pairing off.
    rig.fill_cache();
    rig.fake.enqueue("GET", ME, FakeReply::json(401, R"({"detail":"revoked"})"));
    testing::internal::CaptureStderr();
    rig.ws->check_pairing(rig.app);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("this workstation was revoked in Dovrel"), std::string::npos);
    Status s = rig.ws->status();
    EXPECT_FALSE(s.paired);
    EXPECT_TRUE(s.revoked);
    EXPECT_FALSE(s.auto_pair);
    EXPECT_FALSE(s.workstation_id);
    EXPECT_FALSE(s.name);
    EXPECT_FALSE(rig.stored_token());
    EXPECT_FALSE(rig.cache->read());
    EXPECT_TRUE(rig.settings->get().workstation_declined);

    // Without a token the check sends nothing; pairing again clears the revoked mark.
    rig.fake.take_requests();
    rig.ws->check_pairing(rig.app);
    EXPECT_TRUE(rig.fake.requests().empty());
    rig.fake.enqueue("POST", PAIR, FakeReply::json(200, PAIRED_REPLY));
    ASSERT_TRUE(rig.ws->pair(rig.app, "abcd1234"));
    EXPECT_FALSE(rig.ws->status().revoked);
    EXPECT_FALSE(rig.ws->status().auto_pair);  // pairing leaves the flag as it is
}

TEST(WorkstationService, StartRunsTheFirstPairingCheckAtOnce) {
    Rig rig("tok-1");
    rig.fake.enqueue("GET", ME, FakeReply::json(200, R"({"id":"w1","name":"Started","scopes":[]})"));
    // The check thread's clock: its first wait sets the stop, so the thread ends after one check.
    workstation::Options options;
    options.keychain = rig.keychain;
    bool watcher_started = false, printer_started = false;
    options.card_watcher = [&](const std::shared_ptr<Workstation>& ws, shell::App&) { watcher_started = ws != nullptr; };
    options.print_worker = [&](const std::shared_ptr<Workstation>&, shell::App&) { printer_started = true; };
    // The check thread may still be on its way to this sleep when the test ends: it holds the flag itself.
    auto stop = std::make_shared<std::shared_ptr<workstation::Stop>>();
    options.clock.sleep_until = [stop](workstation::Clock::TimePoint, const workstation::Stop&) { (*stop)->set(); };
    auto ws = *Workstation::create(rig.fake.base_url(), true, options);
    *stop = ws->stop();
    rig.app.state().manage(std::make_shared<platform::i18n::Lang>(platform::i18n::Lang::Fr));
    Workstation::start(ws, rig.app);
    EXPECT_TRUE(watcher_started);
    EXPECT_TRUE(printer_started);
    EXPECT_EQ(ws->lang(), platform::i18n::Lang::Fr);
    EXPECT_TRUE(support::eventually_equals([&] { return ws->status().name; }, std::optional<std::string>("Started"), 20s));
}

TEST(WorkstationService, SignedInMemberIsReportedWithRetries) {
    Rig rig("tok-1");
    rig.fake.set_default("PUT", SIGNED_IN, FakeReply{204});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(rig.ws->signed_in(rig.app, std::string("member.access")));
    EXPECT_TRUE(rig.ws->signed_in(rig.app, std::nullopt));
    const std::string log = testing::internal::GetCapturedStderr();
    auto requests = rig.fake.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"access_token":"member.access"})");
    EXPECT_EQ(requests[1].body, R"({"access_token":null})");
    EXPECT_NE(log.find("signed-in member set"), std::string::npos);
    EXPECT_NE(log.find("signed-in member cleared"), std::string::npos);
    EXPECT_EQ(log.find("member.access"), std::string::npos);
    EXPECT_TRUE(rig.slept.empty());

    // Answered 503 every time: 14 attempts with the policy's 13 waits, then "offline"; with a code on the
    // last reply, that code.
    for (std::optional<std::string> code : {std::optional<std::string>(), std::optional<std::string>("maintenance")}) {
        rig.fake.reset();
        rig.slept.clear();
        rig.fake.set_default("PUT", SIGNED_IN, FakeReply::json(503, code ? R"({"detail":"maintenance"})" : "busy"));
        testing::internal::CaptureStderr();
        auto r = rig.ws->signed_in(rig.app, std::string("member.access"));
        const std::string failed = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), code.value_or("offline"));
        EXPECT_EQ(rig.fake.requests().size(), 14u);
        EXPECT_EQ(rig.slept.size(), 13u);
        EXPECT_EQ(rig.slept.front(), 1s);
        EXPECT_EQ(rig.slept.back(), 30s);
        EXPECT_NE(failed.find("signed-in member not set: HTTP 503"), std::string::npos) << failed;
    }
    // A refusal that is not passing is not retried.
    rig.fake.reset();
    rig.fake.enqueue("PUT", SIGNED_IN, FakeReply::json(403, R"({"detail":"not_a_member"})"));
    auto refused = rig.ws->signed_in(rig.app, std::string("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not_a_member");
    EXPECT_EQ(rig.fake.requests().size(), 1u);
    EXPECT_TRUE(rig.ws->status().paired);
}

TEST(WorkstationService, SignedInMemberRevokedDuringTheRetries) {
    Rig rig("tok-1");
    rig.fill_cache();
    rig.fake.enqueue("PUT", SIGNED_IN, FakeReply::json(503, "busy"));
    // (A 2xx whose body breaks off would be success: this report's reply is not read.)
    rig.fake.enqueue("PUT", SIGNED_IN, FakeReply::json(429, "{}"));
    rig.fake.enqueue("PUT", SIGNED_IN, FakeReply::json(401, R"({"detail":"bad token"})"));
    auto r = rig.ws->signed_in(rig.app, std::string("member.access"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "revoked");
    EXPECT_EQ(rig.fake.take_requests().size(), 3u);
    EXPECT_EQ(rig.slept.size(), 2u);
    EXPECT_FALSE(rig.stored_token());
    EXPECT_FALSE(rig.cache->read());
    Status s = rig.ws->status();
    EXPECT_FALSE(s.paired);
    EXPECT_TRUE(s.revoked);
    EXPECT_FALSE(s.auto_pair);
    // The next pairing check and the next report send nothing: there is no token.
    rig.ws->check_pairing(rig.app);
    EXPECT_TRUE(rig.ws->signed_in(rig.app, std::string("member.access")));
    EXPECT_TRUE(rig.fake.requests().empty());
}

TEST(WorkstationService, A401ForAReplacedTokenForgetsNothing) {
    // The report goes out with the old token; before its 401 comes back the computer was unpaired and
    // paired again. The new pairing stays.
    Rig rig("tok-old");
    FakeReply late = FakeReply::json(401, "{}");
    late.gate = "report";
    rig.fake.enqueue("PUT", SIGNED_IN, late);
    support::CallOnThread<common::Status> report([&] { return rig.ws->signed_in(rig.app, std::nullopt); });
    ASSERT_TRUE(rig.fake.wait_for_requests(1));
    rig.fake.enqueue("DELETE", ME, FakeReply{204});
    rig.ws->unpair(rig.app);
    rig.fake.enqueue("POST", PAIR, FakeReply::json(200, PAIRED_REPLY));
    const bool paired = static_cast<bool>(rig.ws->pair(rig.app, "abcd1234"));
    rig.fake.release("report");
    ASSERT_TRUE(paired);
    auto r = report.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP 401");  // the computer was not revoked
    EXPECT_EQ(rig.stored_token(), "tok-secret-1");
    EXPECT_TRUE(rig.ws->status().paired);
    EXPECT_FALSE(rig.ws->status().revoked);
}

// Page calls that wait on a service that does not answer fill their pool; the quick local commands still
// answer while every one of those calls is held.
TEST(WorkstationService, LocalCommandsAnswerWhileAPoolOfCallsIsHeldAtAStalledService) {
    Rig rig("tok-1");
    rig.fill_cache();
    FakeReply stalled{204};
    stalled.gate = "outage";
    rig.fake.set_default("PUT", SIGNED_IN, stalled);
    rig.app.state().manage<bridge::WorkstationCommands>(std::make_shared<bridge::WorkstationAdapter>(rig.ws));
    rig.app.state().manage<bridge::OfflineCacheCommands>(std::make_shared<bridge::OfflineCacheAdapter>(rig.cache));

    // By call. Shared with the replies, so an answer that comes after a failed test stopped waiting still
    // lands in live memory.
    struct Answers {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::vector<std::pair<bool, std::string>>> by_call;
    };
    auto answers = std::make_shared<Answers>();
    auto call = [&](const std::string& name, const std::string& command, const std::string& args) {
        shell::Call c{command, args, "main", "http://127.0.0.1/", nullptr};
        ASSERT_TRUE(bridge::dispatch(rig.app, c, shell::Reply([answers, name](bool ok, std::string payload) {
            std::lock_guard lock(answers->mutex);
            answers->by_call[name].emplace_back(ok, std::move(payload));
            answers->changed.notify_all();
        })));
    };
    auto held_answered = [&] {
        std::size_t n = 0;
        for (const auto& [name, list] : answers->by_call) n += name.rfind("held", 0) == 0 ? list.size() : 0;
        return n;
    };
    // Released whatever happens below, so the calls end with the test.
    std::shared_ptr<void> release(nullptr, [&](void*) { rig.fake.release("outage"); });

    constexpr unsigned HELD = shell::Executor::BLOCKING_THREADS;
    for (unsigned i = 0; i < HELD; ++i)
        call("held" + std::to_string(i), "workstation_signed_in", R"({"accessToken":"member.access"})");
    ASSERT_TRUE(rig.fake.wait_for_requests(HELD));  // every one of them waits at the service

    call("read", "offline_cache_read", "null");
    call("write", "offline_cache_write", R"({"cache":{"user":{"id":"member-7"},"appointments":3}})");
    using List = std::vector<std::pair<bool, std::string>>;
    {
        std::unique_lock lock(answers->mutex);
        auto& got = answers->by_call;
        // The bound only ends a run that went wrong: the service's outage outlasts it.
        ASSERT_TRUE(answers->changed.wait_for(lock, 120s, [&] { return got.count("read") && got.count("write"); }));
        EXPECT_EQ(held_answered(), 0u) << "a local command waited for a call held at the service";
        EXPECT_EQ(got["read"], (List{{true, R"({"appointments":3,"user":{"id":"member-7"}})"}}));
        EXPECT_EQ(got["write"], (List{{true, "null"}}));
    }
    release.reset();
    std::unique_lock lock(answers->mutex);
    ASSERT_TRUE(answers->changed.wait_for(lock, 60s, [&] { return held_answered() == HELD; }));
    for (unsigned i = 0; i < HELD; ++i) EXPECT_EQ(answers->by_call["held" + std::to_string(i)], (List{{true, "null"}}));
}

}  // namespace
