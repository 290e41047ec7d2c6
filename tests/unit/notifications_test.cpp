// The notifications service on a fake clock and a scripted service: the registration and its keychain
// entry, sign-in and sign-out, the names switch, the long poll's back-off, refusals, batches and the badge,
// the click routes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notifications/notifications.h"
#include "platform/settings.h"
#include "shell/notice_markup.h"
#include "shell/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using notifications::Notifications;
using notifications::Registration;
namespace api = workstation::api;

// Serves as the service's name here and as part of the keychain account. Polls and deregistrations
// go to the fake remotes, so nothing connects to it.
const char* const BASE = "http://127.0.0.1:9";
// The keychain account is the service's address followed by " notifications", so registrations
// with different services do not share an entry. `Rig` stores and looks up under this same name.
const std::string ACCOUNT = std::string(BASE) + " notifications";
// Fields in order: token, practitioner id, language.
const Registration ANN{"tok-ann", "p-ann", "nl"};
const Registration BOB{"tok-bob", "p-bob", "fr"};
// Their records in the keychain.
const std::string ANN_RECORD = R"({"token":"tok-ann","practitionerId":"p-ann","language":"nl"})";
const std::string BOB_RECORD = R"({"token":"tok-bob","practitionerId":"p-bob","language":"fr"})";

// Waits (really) until `done` holds; false after twenty seconds.
bool eventually(const std::function<bool()>& done) {
    // 4000 tries 5 ms apart make the twenty seconds. The condition is tried once more after the
    // last sleep, so a change during that sleep still counts.
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Time that passes only when the poll waits: each wait of up to a minute (the back-off) moves it on by the
// whole time-out at once, unless `hold` is set; longer waits (for a registration), and every wait while
// `hold` is set, last until a change wakes them.
struct FakeClock {
    // Guards the clock's own fields and is separate from the lock handed to the wait function,
    // which belongs to the service. The wait function takes this one while the service's is held,
    // so nothing may take them the other way round.
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::nanoseconds> waits;
    // Set it before the poll starts, so that the first back-off already lasts until something
    // wakes it.
    bool hold = false;

    // Gives the service its two functions, reading the time and waiting. Both capture this object,
    // which therefore has to outlive the service.
    notifications::Clock clock() {
        return {[this] {
                    std::lock_guard lock(mutex);
                    return now;
                },
                [this](std::condition_variable& changed, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) {
                    bool held;
                    {
                        // Held only for the bookkeeping. Kept across the real wait below, it would
                        // block `wait_count` and the reading of the time until that wait ended.
                        std::lock_guard own(mutex);
                        waits.push_back(d);
                        held = hold || d > 60s;
                        // A back-off of 2s returns at once with the clock 2s further on. Exactly
                        // 60s still counts as a back-off, since only longer waits are held, so the
                        // longest one passes at once too.
                        if (!held) now += d;
                    }
                    // Releases the service's lock while waiting, so a sign-in can get in and wake
                    // it. Five real seconds is the limit, after which it returns with the fake
                    // time unmoved.
                    if (held) changed.wait_for(lock, 5s);
                }};
    }
    size_t wait_count() {
        std::lock_guard lock(mutex);
        return waits.size();
    }
};

// The service's push endpoint and deregistration: each poll takes the next scripted answer, waiting for
// one when none is queued (until `release`, after which every poll fails at once).
struct FakeRemote {
    using Answer = api::Result<api::DesktopPushBatch>;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Answer> script;
    // A poll is recorded when it begins, before it has an answer. Tests use this: once poll N+1
    // shows up here, the service has finished with answer N.
    std::vector<std::string> polled;   // the token of every poll, in order
    std::vector<std::string> deleted;  // the token of every deregistration
    bool released = false;

    // Gives the service its poll and its deregistration. Both capture this object and run on
    // whichever thread calls them, so the script and the records are touched only under the mutex.
    notifications::Remote remote() {
        return {[this](const std::string& token, std::uint64_t wait) -> Answer {
                    EXPECT_EQ(wait, 25u);
                    std::unique_lock lock(mutex);
                    polled.push_back(token);
                    cv.notify_all();
                    // The wait gives up the mutex, so the test can queue an answer or read the
                    // records while a poll is pending.
                    cv.wait(lock, [&] { return released || !script.empty(); });
                    // The script is looked at before the release matters: answers still queued are
                    // handed out first, and only a poll that finds none gets the network error.
                    if (script.empty()) return common::unexpected(api::ApiError::network("released"));
                    Answer next = std::move(script.front());
                    script.pop_front();
                    return next;
                },
                [this](const std::string& token) -> api::Result<void> {
                    // Deregistration succeeds here at all times; the test of a failing one brings
                    // its own remote.
                    std::lock_guard lock(mutex);
                    deleted.push_back(token);
                    return {};
                }};
    }
    void answer(Answer a) {
        std::lock_guard lock(mutex);
        script.push_back(std::move(a));
        cv.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    std::vector<std::string> polls() {
        std::lock_guard lock(mutex);
        return polled;
    }
    std::vector<std::string> deletes() {
        std::lock_guard lock(mutex);
        return deleted;
    }
};

// Builds the error as a real reply would, so its text is "HTTP 503 nope" for 503. The status
// decides what follows: 401 makes the service forget the device, 503 only makes it back off.
api::Result<api::DesktopPushBatch> refusal(std::uint16_t status) {
    return common::unexpected(api::ApiError::from_reply(status, R"({"detail":"nope"})"));
}

// `push("1")` has id "m1", title "Title 1", a body naming a person, the body "Body 1" for when
// names are hidden, and the path "/inbox". The two bodies differ, so a test can tell which one was
// shown.
api::DesktopPush push(const std::string& n, const std::string& path = "/inbox") {
    return {"m" + n, "Title " + n, "Body " + n + " with Jan Peeters", "Body " + n, path};
}

// Puts the service together with a fake app, clock, remote and keychain, and records what it sends
// out. The service is declared last and so let go first, while the fakes its callbacks point into
// still exist.
struct Rig {
    support::TempDir home;
    support::ScopedEnv env;
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
    testing::FakeApp app;
    FakeClock time;
    FakeRemote service;
    std::mutex mutex;
    std::vector<std::string> pages;      // every status sent to the pages
    std::vector<std::uint32_t> badges;   // every badge count set
    std::vector<std::string> opened;     // every window opened
    std::shared_ptr<Notifications> n;

    explicit Rig(std::optional<std::string> stored = std::nullopt) {
        // Must come before any settings are saved, so that the settings file lands in the
        // temporary directory and not in the user's own configuration.
        env.set("XDG_CONFIG_HOME", home / "config");
        app.state().manage(std::make_shared<SettingsState>(platform::settings::Settings{}));
        // Has to be stored before `create`, which reads the keychain; a record saved afterwards
        // would not count as the registration.
        if (stored) (void)keychain->save(ACCOUNT, *stored);
        notifications::Options options;
        options.keychain = keychain;
        options.remote = service.remote();
        options.clock = time.clock();
        // Called from the poll's thread as well as from the test's, hence the lock in this and the
        // other recording outlets.
        options.outlets.pages = [this](shell::App&, const notifications::Status& s) {
            std::lock_guard lock(mutex);
            pages.push_back(s.serialize());
        };
        options.outlets.badge = [this](shell::App&, std::uint32_t count) {
            std::lock_guard lock(mutex);
            badges.push_back(count);
        };
        // Stands in for the site's own rule. A path starting with "//" would name another host
        // when resolved, so it has no address; any other path is appended to the site's.
        options.outlets.site_address = [](shell::App&, const std::string& path) -> std::optional<std::string> {
            if (path.rfind("//", 0) == 0) return std::nullopt;
            return "https://app.dovrel.example" + path;
        };
        options.outlets.open_window = [this](shell::App&, const std::string& url) -> common::Status {
            std::lock_guard lock(mutex);
            opened.push_back(url);
            return {};
        };
        auto made = Notifications::create(BASE, options);
        EXPECT_TRUE(made) << made.error();
        n = *made;
    }
    ~Rig() {
        // Wakes a poll still waiting for a scripted answer and makes later ones fail. Without it
        // that call would never return, and the service could not be stopped in an orderly way.
        service.release();
        n->stop();
    }
    // Kept apart from the constructor so that a test can script answers, arrange windows or flip
    // the names switch before the first poll.
    void start() { Notifications::start(n, app); }
    // Copies one of the recorded lists under the mutex, because the poll may be appending to it.
    // Pass only lists which that mutex guards.
    template <class T>
    std::vector<T> seen(const std::vector<T>& list) {
        std::lock_guard lock(mutex);
        return list;
    }
    std::optional<std::string> stored() {
        auto entries = keychain->entries();
        auto it = entries.find(ACCOUNT);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    // Reads the live settings state, not the file; the names test loads the file separately.
    std::vector<std::string> hidden() {
        return app.state().try_get<SettingsState>()->get().names_hidden_for;
    }
};

// Names count as shown while nobody is registered.
const char* const UNREGISTERED = R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})";
const char* const ANN_STATUS = R"({"registered":true,"practitionerId":"p-ann","language":"nl","showNames":true})";

// A record is an object with its keys in any order, or an array of exactly three strings. One
// missing, repeated or wrongly typed known field refuses the whole record. A leading byte order
// mark is accepted, and `1e400e5` fails even under a skipped key because it is no JSON number at
// all.
TEST(NotificationsRegistration, ReadFromTheKeychainInEitherFormOrNotAtAll) {
    struct Case {
        const char* secret;
        bool registered;
    } cases[] = {
        {R"({"token":"tok-ann","practitionerId":"p-ann","language":"nl"})", true},
        {R"({"language":"nl","extra":1,"practitionerId":"p-ann","token":"tok-ann"})", true},
        {R"(["tok-ann","p-ann","nl"])", true},
        {R"(["tok-ann","p-ann"])", false},
        {R"(["tok-ann","p-ann","nl","x"])", false},
        {R"({"token":"tok-ann","practitionerId":7,"language":"nl"})", false},
        {R"({"token":"tok-ann","language":"nl"})", false},
        {R"({"token":"a","token":"tok-ann","practitionerId":"p-ann","language":"nl"})", false},
        {R"({"token":"tok-ann","practitionerId":"p-ann","language":"nl","language":"nl"})", false},
        // Other keys are skipped, doubled or holding a number beyond the range of a double.
        {R"({"x":1,"token":"tok-ann","x":[2],"practitionerId":"p-ann","language":"nl"})", true},
        {R"({"token":"tok-ann","x":1e400,"practitionerId":"p-ann","language":"nl","y":[-1E+400]})", true},
        {R"({"token":"tok-ann","practitionerId":1e400,"language":"nl"})", false},
        {R"({"token":"tok-ann","practitionerId":"p-ann","language":"nl","x":1e400e5})", false},
        {"\xEF\xBB\xBF[\"tok-ann\",\"p-ann\",\"nl\"]", true},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // Opened before the rig, since the line counted below is logged while the service is being
        // created.
        support::LogCapture log;
        Rig rig(std::string(c.secret));
        EXPECT_EQ(rig.n->registration().has_value(), c.registered) << c.secret;
        if (c.registered) {
            EXPECT_EQ(rig.n->registration(), ANN);
        }
        EXPECT_EQ(log.count(c.registered ? "notifications registered: true" : "notifications registered: false"), 1u);
    }
    // A keychain that cannot be read counts as no registration.
    auto failing = std::make_shared<platform::keychain::MemoryStore>();
    failing->fail_with("locked");
    notifications::Options options;
    options.keychain = failing;
    // Both functions are left empty, which is fine as long as this service is neither started nor
    // signed in.
    options.remote = notifications::Remote{};
    auto made = Notifications::create(BASE, options);
    // An unreadable keychain does not keep the service from being created; it only starts without
    // a registration.
    ASSERT_TRUE(made);
    EXPECT_FALSE((*made)->registration());
    EXPECT_EQ(ANN.to_json(), ANN_RECORD);
}

// The whole serialized text is compared, so a moved key fails the test as much as an added one
// would, the token included.
TEST(NotificationsStatus, KeysInOrderAndNeverTheToken) {
    Rig rig;
    EXPECT_EQ(rig.n->status(rig.app).serialize(), UNREGISTERED);
    ASSERT_TRUE(rig.n->signed_in(rig.app, ANN));
    EXPECT_EQ(rig.n->status(rig.app).serialize(), ANN_STATUS);
    ASSERT_TRUE(rig.n->set_show_names(rig.app, false));
    EXPECT_EQ(rig.n->status(rig.app).serialize(),
              R"({"registered":true,"practitionerId":"p-ann","language":"nl","showNames":false})");
}

TEST(NotificationsSignIn, StoresReplacesAndDeregistersThePreviousDeviceOnce) {
    support::LogCapture log;
    Rig rig;
    auto first = rig.n->signed_in(rig.app, ANN);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->serialize(), ANN_STATUS);
    EXPECT_EQ(rig.stored(), ANN_RECORD);
    EXPECT_EQ(rig.seen(rig.pages), std::vector<std::string>{ANN_STATUS});

    // The same registration again: answered, and nothing touched (a failing keychain would show it).
    rig.keychain->fail_with("locked");
    auto again = rig.n->signed_in(rig.app, ANN);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(rig.seen(rig.pages).size(), 1u);

    // A keychain failure leaves everything as it was.
    auto refused = rig.n->signed_in(rig.app, BOB);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "locked");
    // The keychain is written before the registration in memory changes, so a failed save leaves
    // ANN in both places and nobody deregistered.
    EXPECT_EQ(rig.n->registration(), ANN);
    rig.keychain->fail_with(std::nullopt);

    ASSERT_TRUE(rig.n->signed_in(rig.app, BOB));
    EXPECT_EQ(rig.stored(), BOB_RECORD);
    EXPECT_EQ(rig.service.deletes(), std::vector<std::string>{"tok-ann"});
    // One status for ANN and one for BOB. Neither the repeated hand-over nor the failed one told
    // the pages anything.
    EXPECT_EQ(rig.seen(rig.pages).size(), 2u);

    // The same device handed over with another language stays the live one: no deregistration.
    ASSERT_TRUE(rig.n->signed_in(rig.app, Registration{"tok-bob", "p-bob", "en"}));
    // The token tells devices apart. Deregistering "tok-bob" here would end the very device that
    // has just been handed over again.
    EXPECT_EQ(rig.service.deletes(), std::vector<std::string>{"tok-ann"});
    // ANN, BOB, and BOB with the new language. The repeat and the refusal do not count as
    // sign-ins.
    EXPECT_EQ(log.count("notifications signed in"), 3u);
    // Every token in this test starts with "tok-", so a single search covers them all.
    EXPECT_EQ(log.text().find("tok-"), std::string::npos);
}

TEST(NotificationsSignIn, TwoWindowsHandingOverOneRegistrationAtOnceLeaveOneDevice) {
    // A keychain whose saves wait until the test lets them go, so that both hand-overs are under way together.
    struct HeldStore : platform::keychain::MemoryStore {
        // Reports itself as under way, waits for the release, and writes only after giving up its
        // own lock. While it is held, the sign-in that called it is stuck halfway.
        common::Status save(const std::string& account, const std::string& secret) override {
            {
                std::unique_lock lock(mutex);
                ++saving;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            return MemoryStore::save(account, secret);
        }
        // True once a save has begun since the last `release`, in either direction, because both
        // reset the count.
        bool wait_saving() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 20s, [&] { return saving > 0; });
        }
        // `release(false)` makes later saves wait, `release(true)` lets them through. The store
        // begins released, so BOB's sign-in before the race is not held up.
        void release(bool go) {
            std::lock_guard lock(mutex);
            released = go;
            saving = 0;
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        int saving = 0;
        bool released = true;
    };
    for (bool registered_before : {false, true}) {
        SCOPED_TRACE(registered_before ? "registered before" : "none before");
        Rig rig;
        auto slow = std::make_shared<HeldStore>();
        notifications::Options options;
        options.keychain = slow;
        options.remote = rig.service.remote();
        options.outlets.pages = [&](shell::App&, const notifications::Status& s) {
            std::lock_guard lock(rig.mutex);
            rig.pages.push_back(s.serialize());
        };
        // A second service beside the rig's own, on the slow keychain. It is never started, so
        // only the hand-overs act on it.
        auto n = *Notifications::create(BASE, options);
        if (registered_before) {
            ASSERT_TRUE(n->signed_in(rig.app, BOB));
        }
        // Drops the status from BOB's sign-in, so the single one expected at the end belongs to
        // ANN.
        rig.pages.clear();

        slow->release(false);
        // Declared ahead of `let_go` because locals are destroyed in reverse: the guard releases
        // the save first, and only then do the calls end. Its deleter runs although the pointer is
        // null, which is how a `shared_ptr` made with a null pointer and a deleter behaves.
        std::optional<support::CallOnThread<bool>> a, b;
        // Gone before the calls are waited for, so a failed assertion below still lets both end.
        std::shared_ptr<void> let_go(nullptr, [&](void*) { slow->release(true); });
        a.emplace([&] { return static_cast<bool>(n->signed_in(rig.app, ANN)); });
        // Makes sure the first hand-over has reached its save before the second begins; otherwise
        // the two might simply run one after the other.
        ASSERT_TRUE(slow->wait_saving());
        // The second hand-over starts while the first one's save is held.
        b.emplace([&] { return static_cast<bool>(n->signed_in(rig.app, ANN)); });
        // The save is let go only once the second call is waiting or over, so the two really
        // overlap.
        ASSERT_TRUE(b->waits_or_ended());
        slow->release(true);
        EXPECT_TRUE(a->get());
        EXPECT_TRUE(b->get());
        EXPECT_EQ(n->registration(), ANN);
        EXPECT_EQ(slow->entries().at(ACCOUNT), ANN_RECORD);
        // Only one of the two calls does the work. The other finds ANN already registered, so
        // BOB's device is deregistered once, or none is, and the pages hear of it once.
        EXPECT_EQ(rig.service.deletes(), registered_before ? std::vector<std::string>{"tok-bob"} : std::vector<std::string>{});
        EXPECT_EQ(rig.seen(rig.pages).size(), 1u);
    }
}

TEST(NotificationsSignOut, ForgetsClearsTheBadgeAndDeregistersOrDoesNothing) {
    support::LogCapture log;
    Rig rig;
    // Without a registration there is nothing to clear, so neither pages nor badge nor the remote
    // service hears of it.
    rig.n->signed_out(rig.app);  // nobody registered
    EXPECT_TRUE(rig.seen(rig.pages).empty());
    EXPECT_TRUE(rig.seen(rig.badges).empty());
    EXPECT_TRUE(rig.service.deletes().empty());

    ASSERT_TRUE(rig.n->signed_in(rig.app, ANN));
    rig.n->signed_out(rig.app);
    EXPECT_FALSE(rig.n->registration());
    EXPECT_FALSE(rig.stored());
    // Signing in leaves the badge alone; the single zero comes from the sign-out.
    EXPECT_EQ(rig.seen(rig.badges), std::vector<std::uint32_t>{0});
    EXPECT_EQ(rig.service.deletes(), std::vector<std::string>{"tok-ann"});
    EXPECT_EQ(rig.seen(rig.pages).back(), UNREGISTERED);
    EXPECT_EQ(log.count("notifications signed out"), 1u);
}

TEST(NotificationsSignOut, AFailedDeregistrationIsLoggedAndTheDeviceForgottenAnyway) {
    support::LogCapture log;
    Rig rig;
    notifications::Options options;
    options.keychain = rig.keychain;
    // No poll function, since this service is never started, and a deregistration that fails every
    // time.
    options.remote = notifications::Remote{
        {}, [](const std::string&) -> api::Result<void> { return common::unexpected(api::ApiError::network("refused")); }};
    auto n = *Notifications::create(BASE, options);
    ASSERT_TRUE(n->signed_in(rig.app, ANN));
    // Replacing ANN tries to deregister her device. That failure gives the first of the two log
    // lines and must not make BOB's sign-in fail; the sign-out gives the second.
    ASSERT_TRUE(n->signed_in(rig.app, BOB));
    n->signed_out(rig.app);
    EXPECT_FALSE(n->registration());
    EXPECT_EQ(log.count("the previous notifications device was not deregistered: no answer: refused"), 1u);
    EXPECT_EQ(log.count("notifications device not deregistered (no answer: refused); forgotten here"), 1u);
}

TEST(NotificationsNames, TheSwitchKeepsEachPractitionerOnceAndOthersInOrder) {
    Rig rig;
    // The switch is kept per practitioner, so with nobody registered there is no one to keep it
    // for.
    auto none = rig.n->set_show_names(rig.app, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "not signed in");

    (void)rig.app.state().try_get<SettingsState>()->update([](auto& s) { s.names_hidden_for = {"x", "p-ann", "y", "p-ann"}; });
    ASSERT_TRUE(rig.n->signed_in(rig.app, ANN));
    ASSERT_TRUE(rig.n->set_show_names(rig.app, false));
    ASSERT_TRUE(rig.n->set_show_names(rig.app, false));
    // Started as x, p-ann, y, p-ann. Hiding removes every p-ann and appends one, giving x, y,
    // p-ann, and doing it again gives the same. Showing removes it and leaves x, y.
    EXPECT_EQ(rig.hidden(), (std::vector<std::string>{"x", "y", "p-ann"}));
    auto shown = rig.n->set_show_names(rig.app, true);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->show_names);
    EXPECT_EQ(rig.hidden(), (std::vector<std::string>{"x", "y"}));
    // Saved to the file, and each change told to the pages.
    EXPECT_EQ(platform::settings::Settings::load().names_hidden_for, (std::vector<std::string>{"x", "y"}));
    // The sign-in and three uses of the switch; the second hiding is reported although it changed
    // nothing.
    EXPECT_EQ(rig.seen(rig.pages).size(), 4u);
}

TEST(NotificationsPoll, FailuresBackOffUpToAMinuteAndABatchStartsOver) {
    support::LogCapture log;
    Rig rig(ANN_RECORD);
    // The delay doubles from 2s to 32s; the next would be 64s and is cut to 60s, where it stays.
    // The empty batch that follows resets it, so the 503 waits 2s again. These waits pass on the
    // fake clock, not in real time.
    for (int i = 0; i < 7; ++i) rig.service.answer(common::unexpected(api::ApiError::network("down")));
    rig.service.answer(api::DesktopPushBatch{});
    rig.service.answer(refusal(503));
    rig.start();
    ASSERT_TRUE(log.wait_for("HTTP 503", 20s)) << log.text();
    // Nine scripted answers and a tenth poll, which finds the script empty and stays pending.
    ASSERT_TRUE(eventually([&] { return rig.service.polls().size() == 10; }));
    const std::string expected =
        "notifications poll failed: no answer: down; again in 2s\n"
        "notifications poll failed: no answer: down; again in 4s\n"
        "notifications poll failed: no answer: down; again in 8s\n"
        "notifications poll failed: no answer: down; again in 16s\n"
        "notifications poll failed: no answer: down; again in 32s\n"
        "notifications poll failed: no answer: down; again in 60s\n"
        "notifications poll failed: no answer: down; again in 60s\n"
        "notifications poll failed: HTTP 503 nope; again in 2s\n";
    std::string lines;
    // Picks out just the poll lines, since the log also holds others, such as the one about the
    // stored registration.
    for (size_t at = 0; (at = log.text().find("notifications poll failed", at)) != std::string::npos;) {
        size_t end = log.text().find('\n', at);
        lines += log.text().substr(at, end - at + 1);
        at = end;
    }
    EXPECT_EQ(lines, expected);
    // Failures of this kind never cost the registration: each retry uses the same token.
    EXPECT_EQ(rig.service.polls(), std::vector<std::string>(10, "tok-ann"));
}

TEST(NotificationsPoll, ASignInDuringABackOffPollsAtOnceWithTheNewToken) {
    Rig rig(ANN_RECORD);
    // With the back-off really waiting, the second poll has to come from the sign-in waking it and
    // not from the delay running out.
    rig.time.hold = true;
    rig.service.answer(common::unexpected(api::ApiError::network("down")));
    rig.start();
    // The stored registration means the first wait is the back-off, so a recorded wait shows that
    // the failure has been handled and the sign-in falls within it.
    ASSERT_TRUE(eventually([&] { return rig.time.wait_count() > 0; }));
    ASSERT_TRUE(rig.n->signed_in(rig.app, BOB));
    ASSERT_TRUE(eventually([&] { return rig.service.polls().size() == 2; }));
    EXPECT_EQ(rig.service.polls(), (std::vector<std::string>{"tok-ann", "tok-bob"}));
    EXPECT_EQ(rig.time.now, std::chrono::steady_clock::time_point{});  // no time passed
}

TEST(NotificationsPoll, ARefusalForgetsTheDeviceButNotOneSignedInMeanwhile) {
    support::LogCapture log;
    Rig rig(ANN_RECORD);
    rig.start();
    // The poll made with Ann's device is refused after Bob signed in: Bob stays.
    ASSERT_TRUE(eventually([&] { return rig.service.polls().size() == 1; }));
    ASSERT_TRUE(rig.n->signed_in(rig.app, BOB));
    rig.service.answer(refusal(401));
    // A second poll means the 401 has been dealt with, so the checks below cannot pass merely by
    // being early.
    ASSERT_TRUE(eventually([&] { return rig.service.polls().size() == 2; }));
    EXPECT_EQ(rig.n->registration(), BOB);
    EXPECT_EQ(rig.stored(), BOB_RECORD);
    EXPECT_TRUE(rig.seen(rig.badges).empty());
    EXPECT_EQ(log.count("no longer valid"), 0u);

    // Bob's own poll refused: forgotten everywhere, badge cleared, the pages told.
    rig.service.answer(refusal(401));
    ASSERT_TRUE(eventually([&] { return !rig.n->registration(); }));
    // BOB's sign-in and the forgetting. The registration disappears before the pages are told, so
    // the test waits for this separately; the keychain and the badge are read after it.
    ASSERT_TRUE(eventually([&] { return rig.seen(rig.pages).size() == 2; }));
    EXPECT_FALSE(rig.stored());
    EXPECT_EQ(rig.seen(rig.badges), std::vector<std::uint32_t>{0});
    EXPECT_EQ(rig.seen(rig.pages).back(), UNREGISTERED);
    EXPECT_EQ(log.count("INFO  notifications device no longer valid; forgotten"), 1u);
    EXPECT_TRUE(rig.service.deletes() == std::vector<std::string>{"tok-ann"});  // only Bob's sign-in deleted
}

// A batch with messages sets the badge to the unread count wherever the window is, even to 0. An
// empty batch sets it only while the window is hidden or minimized; with the window in view the
// badge is left alone.
TEST(NotificationsPoll, BatchesBecomeNotificationsAndTheBadgeFollowsTheUnreadCount) {
    struct Case {
        const char* what;
        int messages;
        std::uint32_t unread;
        bool visible, minimized, names;
        std::vector<std::uint32_t> badges;
    } cases[] = {
        {"messages, window in view", 2, 3, true, false, true, {3}},
        {"messages, names hidden", 2, 3, true, false, false, {3}},
        {"empty, window in view", 0, 3, true, false, true, {}},
        {"empty, window minimized", 0, 3, true, true, true, {3}},
        {"empty, window hidden", 0, 5, false, false, true, {5}},
        {"messages, nothing unread", 1, 0, true, false, true, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(ANN_RECORD);
        // One window in the state the case asks for, put in place before the poll starts so that
        // the first batch already finds it.
        rig.app.windows["main"] = testing::FakeApp::Window{{}, "", c.visible, 1.0, c.minimized};
        rig.app.order = {"main"};
        if (!c.names) {
            ASSERT_TRUE(rig.n->set_show_names(rig.app, false));
        }
        api::DesktopPushBatch batch;
        for (int i = 1; i <= c.messages; ++i) batch.messages.push_back(push(std::to_string(i)));
        batch.unread = c.unread;
        rig.service.answer(batch);
        rig.start();
        // The second poll begins once the batch is done with, so notices and badge can be read
        // now.
        ASSERT_TRUE(eventually([&] { return rig.service.polls().size() == 2; }));
        auto notices = rig.app.shown_notices();
        ASSERT_EQ(notices.size(), static_cast<size_t>(c.messages));
        for (int i = 0; i < c.messages; ++i) {
            const auto& m = batch.messages[i];
            // Notification ids count up from 1 in the order of the messages; a click later refers
            // to them.
            EXPECT_EQ(notices[i].id, i + 1);
            EXPECT_EQ(notices[i].title, m.title);
            EXPECT_EQ(notices[i].body, c.names ? m.body : m.body_without_name);
        }
        EXPECT_EQ(rig.seen(rig.badges), c.badges);
    }
}

// The main thread looks at the windows when it comes to it: a busy one neither holds up the poll nor makes
// a window in view count as hidden.
TEST(NotificationsPoll, AnEmptyBatchWaitsForNoBusyMainThread) {
    for (bool minimized : {false, true}) {
        SCOPED_TRACE(minimized ? "window minimized" : "window in view");
        Rig rig(ANN_RECORD);
        // Makes the app treat its caller as off the main thread, so the look at the windows is
        // posted and stays queued until `drain`.
        rig.app.main_thread = false;
        rig.app.windows["main"] = testing::FakeApp::Window{{}, "", true, 1.0, minimized};
        rig.app.order = {"main"};
        api::DesktopPushBatch empty;
        empty.unread = 4;
        rig.service.answer(empty);
        rig.service.answer(empty);
        rig.start();
        // Both empty batches are handled and a third poll is out while nothing posted has run yet,
        // so the poll did not wait for the main thread.
        ASSERT_TRUE(eventually([&] { return rig.service.polls().size() == 3; }));
        EXPECT_TRUE(rig.seen(rig.badges).empty());
        // One posted look for each empty batch. A minimized window then gets the badge 4 twice,
        // one in view not at all.
        EXPECT_EQ(rig.app.drain(), 2);
        const std::vector<std::uint32_t> expected = minimized ? std::vector<std::uint32_t>{4, 4} : std::vector<std::uint32_t>{};
        EXPECT_EQ(rig.seen(rig.badges), expected);
    }
}

TEST(NotificationsClicks, RoutesOpenWindowsUntilTheMapIsClearedAtTwoHundred) {
    support::LogCapture log;
    Rig rig;
    // Fills the map to exactly its limit, with ids 1 to 200 each leading to its own path.
    for (int i = 1; i <= 200; ++i) rig.n->show(rig.app, push(std::to_string(i), "/p/" + std::to_string(i)), true);
    rig.n->clicked(rig.app, 200);
    rig.n->clicked(rig.app, 200);  // twice: two windows
    rig.n->clicked(rig.app, 999);  // never shown
    // A click does not use up its route, and an id that was never shown opens nothing.
    EXPECT_EQ(rig.seen(rig.opened), (std::vector<std::string>(2, "https://app.dovrel.example/p/200")));
    EXPECT_EQ(rig.app.notices_forgotten, 0);

    rig.n->show(rig.app, push("201", "/p/201"), true);
    // The 201st notice finds the map full, so all earlier routes and the app's own notices are
    // dropped in one go before it is added. Ids go on counting, so old ones cannot be mistaken for
    // new.
    EXPECT_EQ(rig.app.notices_forgotten, 1);
    rig.n->clicked(rig.app, 1);
    rig.n->clicked(rig.app, 200);
    rig.n->clicked(rig.app, 201);
    // Two windows from before and one for 201; the clicks on 1 and 200 no longer lead anywhere.
    EXPECT_EQ(rig.seen(rig.opened).size(), 3u);
    EXPECT_EQ(rig.seen(rig.opened).back(), "https://app.dovrel.example/p/201");

    rig.n->show(rig.app, push("evil", "//elsewhere.example/x"), true);
    // The notice itself was shown under id 202; its route is checked only at the click, where the
    // "//" path has no address.
    rig.n->clicked(rig.app, 202);
    EXPECT_EQ(rig.seen(rig.opened).size(), 3u);
    EXPECT_EQ(log.count("notification route refused"), 1u);
    // The line ends right after the message id, so neither the title nor the body reaches the log.
    EXPECT_EQ(log.count("INFO  notification m201\n"), 1u);

    rig.app.fail_notice = "no server";
    rig.n->show(rig.app, push("x"), true);
    // A notice that cannot be shown costs one log line with the reason and nothing more.
    EXPECT_EQ(log.count("notification not shown: no server"), 1u);
}

TEST(NoticeMarkup, OnlyTheCharactersThatStartMarkupAreEscaped) {
    // Each character is escaped once: "<3" becomes "&lt;3", and the ampersand this brings in is
    // not escaped again.
    EXPECT_EQ(shell::escape_markup("Jan & Marie <3"), "Jan &amp; Marie &lt;3");
    // Servers show other entities literally ("D&#39;Hondt"): quotes and apostrophes stay.
    EXPECT_EQ(shell::escape_markup(R"(<b>"x"</b> D'Hondt)"), R"(&lt;b&gt;"x"&lt;/b&gt; D'Hondt)");
    EXPECT_EQ(shell::escape_markup("plain"), "plain");
}

}  // namespace
