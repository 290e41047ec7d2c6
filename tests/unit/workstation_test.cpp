// The workstation's status record and its change protocol, pairing checks on a fake clock, the token
// guard of the session and the automatic-pairing flag; no service is reached (pairing against the fake
// service is in the integration tests).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "support/fake_shell.h"
#include "support/temp_env.h"
#include "support/virtual_clock.h"
#include "workstation/workstation.h"

namespace {

using namespace std::chrono_literals;
using workstation::Status;
using workstation::Workstation;

// A base nobody listens on: any request that slips out fails at once.
const char* const BASE = "http://127.0.0.1:9";

struct Shown {
    std::vector<std::string> calls;  // "tray <json>" / "pages <json>", in order
    std::vector<Status> statuses;
};

struct Rig {
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
    testing::FakeApp app;
    Shown shown;
    std::shared_ptr<Workstation> ws;

    explicit Rig(bool auto_pair = true, std::optional<std::string> token = std::nullopt) {
        if (token) (void)keychain->save(BASE, *token);
        workstation::Options options;
        options.keychain = keychain;
        options.outlets.tray = [this](shell::App&, const Status& s) {
            shown.calls.push_back("tray " + s.serialize());
            shown.statuses.push_back(s);
        };
        options.outlets.pages = [this](shell::App&, const Status& s) { shown.calls.push_back("pages " + s.serialize()); };
        auto made = Workstation::create(BASE, auto_pair, options);
        EXPECT_TRUE(made) << made.error();
        ws = *made;
    }
};

TEST(WorkstationStatus, InitialRecordAndJson) {
    Rig fresh;
    EXPECT_EQ(fresh.ws->status().serialize(),
              R"({"paired":false,"autoPair":true,"workstationId":null,"name":null,"readers":0,"printers":[]})");
    Rig paired(false, "tok");
    Status s = paired.ws->status();
    EXPECT_TRUE(s.paired);
    EXPECT_FALSE(s.revoked);
    EXPECT_EQ(paired.ws->session()->token(), "tok");
    s.workstation_id = "w\"1";
    s.name = "Desk";
    s.readers = 2;
    s.printers = {"A", "B"};
    s.last = "hidden";
    EXPECT_EQ(s.serialize(),
              R"({"paired":true,"autoPair":false,"workstationId":"w\"1","name":"Desk","readers":2,"printers":["A","B"]})");
}

TEST(WorkstationStatus, OnlyRealChangesAreShownTrayFirstThenPages) {
    Rig rig;
    rig.ws->set_readers(rig.app, 0);  // unchanged
    EXPECT_TRUE(rig.shown.calls.empty());

    rig.ws->set_readers(rig.app, 1);
    ASSERT_EQ(rig.shown.calls.size(), 2u);
    EXPECT_EQ(rig.shown.calls[0].rfind("tray ", 0), 0u);
    EXPECT_EQ(rig.shown.calls[1].rfind("pages ", 0), 0u);
    EXPECT_EQ(rig.shown.calls[0].substr(5), rig.shown.calls[1].substr(6));

    // The event line is not in the JSON, yet a change of it alone is shown: the pages get the same JSON again.
    rig.ws->set_last(rig.app, "09:05: printed");
    ASSERT_EQ(rig.shown.calls.size(), 4u);
    EXPECT_EQ(rig.shown.calls[3], rig.shown.calls[1]);
    EXPECT_EQ(rig.shown.statuses.back().last, "09:05: printed");
    rig.ws->set_last(rig.app, "09:05: printed");  // the same line twice in a minute
    rig.ws->set_printers(rig.app, {});
    EXPECT_EQ(rig.shown.calls.size(), 4u);
    rig.ws->set_printers(rig.app, {"Label 1"});
    EXPECT_EQ(rig.shown.calls.size(), 6u);
    EXPECT_EQ(rig.ws->status().printers, std::vector<std::string>{"Label 1"});
}

TEST(WorkstationStatus, AutoPairIsSavedEachTimeAndShownOnlyWhenChanged) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.path());
    Rig rig;
    auto settings = std::make_shared<SettingsState>(platform::settings::Settings{});
    rig.app.state().manage(settings);

    rig.ws->set_auto_pair(rig.app, true);  // unchanged: the file is still written, nothing is shown
    EXPECT_TRUE(rig.shown.calls.empty());
    ASSERT_TRUE(platform::settings::Settings::load() == platform::settings::Settings{});
    EXPECT_FALSE(support::read_file(platform::settings::file()).empty());

    rig.ws->set_auto_pair(rig.app, false);
    EXPECT_TRUE(settings->get().workstation_declined);
    EXPECT_TRUE(platform::settings::Settings::load().workstation_declined);
    EXPECT_EQ(rig.shown.calls.size(), 2u);
    EXPECT_FALSE(rig.ws->status().auto_pair);

    // allow_pairing clears the revoked mark and turns automatic pairing back on.
    rig.ws->update(rig.app, [](Status& s) { s.revoked = true; });
    rig.ws->allow_pairing(rig.app);
    EXPECT_FALSE(rig.ws->status().revoked);
    EXPECT_TRUE(rig.ws->status().auto_pair);
    EXPECT_FALSE(platform::settings::Settings::load().workstation_declined);
}

TEST(WorkstationPairing, RefusedBeforeAnyRequest) {
    Rig paired(true, "tok");
    auto again = paired.ws->pair(paired.app, "abcd-1234");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "already_paired");

    Rig rig;
    for (const char* code : {"ab12cd3", "ab12-cd3\xC3\xA9", "", "ab12cd345"}) {
        auto r = rig.ws->pair(rig.app, code);
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error(), "invalid_code") << code;
    }
    EXPECT_TRUE(rig.shown.calls.empty());
    // The signed-in member on an unpaired computer succeeds without a request.
    EXPECT_TRUE(rig.ws->signed_in(rig.app, std::string("acc")));
}

TEST(WorkstationSession, A401ForgetsOnlyTheTokenItWasSentWith) {
    Rig rig(true, "new");
    auto session = rig.ws->session();
    EXPECT_FALSE(session->forget_if("old"));
    EXPECT_EQ(session->token(), "new");
    EXPECT_EQ(rig.keychain->entries().at(BASE), "new");
    EXPECT_FALSE(rig.ws->refused(rig.app, "old"));
    EXPECT_TRUE(rig.ws->status().paired);
    EXPECT_TRUE(rig.shown.calls.empty());

    EXPECT_TRUE(rig.ws->refused(rig.app, "new"));
    EXPECT_FALSE(session->token());
    EXPECT_TRUE(rig.keychain->entries().empty());
    Status s = rig.ws->status();
    EXPECT_FALSE(s.paired);
    EXPECT_TRUE(s.revoked);
    EXPECT_FALSE(s.auto_pair);

    // A keychain that fails to store leaves the session as it was; a failing delete still drops the token.
    EXPECT_TRUE(session->adopt("t2"));
    rig.keychain->fail_with("locked");
    EXPECT_FALSE(session->adopt("t3"));
    EXPECT_EQ(session->token(), "t2");
    session->forget();
    EXPECT_FALSE(session->token());
}

// A clock whose sleep moves time on and is recorded; a check may take time too.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::nanoseconds> sleeps;

    workstation::Clock clock() {
        workstation::Clock c;
        c.now = [this] { return now; };
        c.sleep = [this](std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        return c;
    }
};

TEST(WorkstationPairingCheck, RunsAtOnceThenHourlySleepingUntilEachIsDue) {
    using std::chrono::seconds;
    struct Case {
        std::vector<seconds> lasting;  // how long each check takes; the stop is set during the last
        std::vector<double> began;     // seconds from the start at which each check began
        std::vector<seconds> sleeps;
    };
    const Case cases[] = {
        // A slow check does not move the next one; one sleep per check, however long the hour.
        {{40s, 0s, 0s}, {0, 3600, 7200}, {3560s, 3600s}},
        // A check longer than an hour: the next begins as soon as it ends.
        {{5000s, 0s}, {0, 5000}, {}},
    };
    for (const Case& c : cases) {
        FakeClock fake;
        workstation::Stop stop;
        std::vector<double> began;
        const auto start = fake.now;
        workstation::run_hourly(stop, fake.clock(), [&] {
            began.push_back(std::chrono::duration<double>(fake.now - start).count());
            fake.now += c.lasting[began.size() - 1];
            if (began.size() == c.lasting.size()) stop.set();
        });
        EXPECT_EQ(began, c.began);
        std::vector<seconds> slept;
        for (auto d : fake.sleeps) slept.push_back(std::chrono::duration_cast<seconds>(d));
        EXPECT_EQ(slept, c.sleeps);
    }

    // Stopped before it starts: no check.
    workstation::Stop stopped;
    stopped.set();
    int checks = 0;
    workstation::run_hourly(stopped, FakeClock{}.clock(), [&] { ++checks; });
    EXPECT_EQ(checks, 0);
}

TEST(WorkstationPairingCheck, EndsAtOnceWhenStoppedWhileItWaitsForTheNextHour) {
    support::VirtualClock time;
    workstation::Stop stop;
    std::promise<void> ended;
    std::thread loop([&] {
        workstation::run_hourly(stop, time.clock(), [] {});
        ended.set_value();
    });
    ASSERT_TRUE(time.wait_asleep());
    stop.set();
    const bool ended_in_time = ended.get_future().wait_for(60s) == std::future_status::ready;
    time.release();  // so that a loop that missed the stop still ends
    loop.join();
    EXPECT_TRUE(ended_in_time) << "the stop did not end the wait";
    EXPECT_EQ(time.sleeps(), 1u);
}

}  // namespace
