/*
 * Drives the commands a page can call through bridge::dispatch and compares the answer each gives,
 * a success flag and a text, with the expected one. BridgeFixture fills a fake app's state with a
 * site, an opener and fake services; its call() gives dispatch a reply from a Recorder and waits,
 * so commands that answer later are tested like those that answer at once. The tests then look at
 * what the fakes and the fake app recorded, to show what a call did or that a refused one did
 * nothing. Site paths, argument decoding, the page script and the events sent to windows are also
 * checked directly.
 */
#include "bridge/commands.h"
#include "bridge/dispatch.h"
#include "bridge/events.h"
#include "bridge/external.h"
#include "bridge/page_script.h"
#include "bridge/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <tuple>

#include "shell/state.h"
#include "common/site.h"
#include "support/fake_shell.h"
#include "support/temp_env.h"
#include "windows/route.h"
#include "windows/windows.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Dereferences the parse result unchecked, so the text must be a valid URL; it is meant for
// literals.
common::url::Url url(const std::string& text) { return *common::url::parse(text); }

const common::url::Url SITE = url("https://app.example.test:8443/base/");

TEST(BridgeSitePath, OnlyPathsThatStayOnTheSite) {
    EXPECT_EQ(bridge::site_path(SITE, "/help"), "https://app.example.test:8443/help");
    EXPECT_EQ(bridge::site_path(SITE, "/a/b?x=1#frag"), "https://app.example.test:8443/a/b?x=1#frag");
    // Refused for want of a leading slash, for a leading "//" that would name another host, for a
    // backslash, which browsers read as a slash, or for being a whole URL, even one on the site
    // itself.
    for (const char* refused : {"", "help", "//evil.test/x", "/a\\b", "\\\\evil.test", "https://app.example.test:8443/x"}) {
        EXPECT_EQ(bridge::site_path(SITE, refused), std::nullopt) << refused;
    }
}

// The answers of one call. Its replies share what they record, so an answer that comes after the test
// stopped waiting (a slow, sanitized run) still lands in live memory.
class Recorder {
public:
    // Appends instead of overwriting, so a second answer would show as a wrong count and not
    // silently replace the first.
    shell::Reply reply() {
        return shell::Reply([answers = answers_](bool ok, std::string payload) {
            std::lock_guard lock(answers->mutex);
            answers->list.emplace_back(ok, std::move(payload));
            answers->changed.notify_all();
        });
    }
    // The one answer, waiting for it; fails the test on none or on more than one. The bound only ends a
    // run that went wrong, so it is generous.
    std::pair<bool, std::string> wait() {
        std::unique_lock lock(answers_->mutex);
        // The predicate also covers an answer given before the wait began: a command that answers
        // inside dispatch has notified when nobody was waiting yet.
        answers_->changed.wait_for(lock, 60s, [&] { return !answers_->list.empty(); });
        // The reply lets only its first answer through (executor_test), so one is all there can be.
        EXPECT_EQ(answers_->list.size(), 1u);
        return answers_->list.empty() ? std::pair<bool, std::string>{false, "(no answer)"} : answers_->list.front();
    }

    // The answers so far, without waiting.
    std::vector<std::pair<bool, std::string>> now() const {
        // The copy is made under the lock, so the caller can index it while a reply on another
        // thread may still append.
        std::lock_guard lock(answers_->mutex);
        return answers_->list;
    }

private:
    struct Answers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<bool, std::string>> list;
    };
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

// Keeps the cache as parsed JSON in memory, and read() gives none until something was written.
// wipe() only notes its argument and leaves the stored value, so a read after a wipe still finds
// it.
struct FakeOfflineCache : bridge::OfflineCacheCommands {
    std::optional<std::string> read() override {
        return stored ? std::optional<std::string>(stored->dump()) : std::nullopt;
    }
    common::Status write(json cache) override {
        // Throws where the other fakes return an error, to show that an exception's text also
        // reaches the page as a failed answer. It does so before the assignment, so the earlier
        // value stays.
        if (cache.is_string() && cache == "explode") throw std::runtime_error("disk on fire");
        stored = std::move(cache);
        return {};
    }
    void wipe(const std::optional<std::string>& member) override { wiped.push_back(member); }
    std::optional<json> stored;
    std::vector<std::optional<std::string>> wiped;
};

// Pairs with any code but "bad" and notes the token of each sign-in.
struct FakeWorkstation : bridge::WorkstationCommands {
    std::string status() override { return R"({"paired":false})"; }
    common::Expected<std::string> pair(shell::App&, const std::string& code) override {
        if (code == "bad") return common::unexpected("invalid_code");
        return std::string(R"({"paired":true})");
    }
    common::Status signed_in(shell::App&, const std::optional<std::string>& token) override {
        tokens.push_back(token);
        return {};
    }
    // Has no lock of its own. Tests read it after call() has returned, and the recorder's mutex
    // then orders the writing before the reading.
    std::vector<std::optional<std::string>> tokens;
};

// Signing in succeeds whatever the registration holds, so a failed sign-in in a test comes from
// decoding the arguments. set_show_names() fails whatever it is given, to exercise an error a
// service returns.
struct FakeNotifications : bridge::NotificationsCommands {
    std::string status() override { return R"({"registered":false})"; }
    common::Expected<std::string> signed_in(shell::App&, const bridge::Registration&) override {
        return std::string(R"({"registered":true})");
    }
    void signed_out(shell::App&) override { ++sign_outs; }
    common::Expected<std::string> set_show_names(shell::App&, bool) override { return common::unexpected("not signed in"); }
    int sign_outs = 0;
};

// Holds nothing a test would look at, so the fixture keeps no pointer to it, unlike the other
// fakes.
struct FakeUpdates : bridge::UpdatesCommands {
    std::string status() override { return R"({"state":"idle"})"; }
    common::Status install_and_restart(shell::App&) override { return common::unexpected("no update"); }
};

// The fakes are held both here and in the app's state: the commands use them through the state,
// and the tests read what they recorded through these members.
struct BridgeFixture : ::testing::Test {
    BridgeFixture() {
        app.state().manage(std::make_shared<common::Site>(common::Site{SITE}));
        // Notes the address before deciding the outcome, so an open that fails is in the list too.
        // Any address containing "fail" gets "no handler".
        app.state().manage(std::make_shared<windows::Opener>(windows::Opener{[this](const std::string& uri) {
            opened.push_back(uri);
            return uri.find("fail") == std::string::npos ? common::Status()
                                                          : common::Status(common::unexpected("no handler"));
        }}));
        // The explicit template argument registers the fake as its interface; left to deduction,
        // the type would be that of the fake.
        app.state().manage<bridge::OfflineCacheCommands>(cache);
        app.state().manage<bridge::WorkstationCommands>(workstation);
        app.state().manage<bridge::NotificationsCommands>(notifications);
        app.state().manage<bridge::UpdatesCommands>(std::make_shared<FakeUpdates>());
    }

    // Runs one command to its answer. Should dispatch not know the name, the temporary reply dies
    // at the end of that statement and answers with a failure, so wait() does not sit out its
    // bound.
    std::pair<bool, std::string> call(const std::string& command, const std::string& args = "null",
                                      const std::string& window = "main", std::shared_ptr<const shell::Body> body = {}) {
        Recorder recorder;
        shell::Call c{command, args, window, "https://app.example.test:8443/page", std::move(body)};
        EXPECT_TRUE(bridge::dispatch(app, c, recorder.reply())) << command;
        return recorder.wait();
    }

    testing::FakeApp app;
    std::vector<std::string> opened;
    std::shared_ptr<FakeOfflineCache> cache = std::make_shared<FakeOfflineCache>();
    std::shared_ptr<FakeWorkstation> workstation = std::make_shared<FakeWorkstation>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
};

TEST_F(BridgeFixture, OpenExternalTakesHttpsAndLoopbackHttpOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.test/a?b#c", ""},
        {"HTTPS://Example.test", ""},  // the parsed, lower-case form counts
        {"http://127.0.0.1:8000/x", ""},
        {"http://localhost:5173/", ""},
        {"http://[::1]/", ""},
        {"http://example.test/", "https only"},
        {"http://localhost.example.test/", "https only"},
        {"http://localhost@example.test/", "https only"},
        {"mailto:someone@example.test", "https only"},
        {"javascript:alert(1)", "https only"},
        {"/relative", "not a URL"},
        {"no url at all", "not a URL"},
        {"https://fail.example.test/", "no handler"},
    };
    for (const auto& [text, error] : cases) {
        auto result = bridge::open_external(app, text);
        EXPECT_EQ(result ? "" : result.error(), std::string(error)) << text;
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/a?b#c", "https://example.test/",
                                                "http://127.0.0.1:8000/x", "http://localhost:5173/", "http://[::1]/",
                                                "https://fail.example.test/"}));
}

TEST(BridgeArgs, DecodingByKind) {
    // Every set of arguments here belongs to set_badge, so error texts name that command whichever
    // key is decoded.
    auto args = [](const char* text) { return bridge::Args("set_badge", json::parse(text)); };
    EXPECT_EQ(*args(R"({"count":0})").u32("count"), 0u);
    EXPECT_EQ(*args(R"({"count":4294967295})").u32("count"), 4294967295u);
    // Besides wrong types, these cover a missing key, arguments that are null or an array and so
    // have no keys, and 4294967296, one more than 32 bits hold.
    for (const char* bad : {R"({"count":-1})", R"({"count":1.5})", R"({"count":"3"})", R"({"count":null})", "{}",
                            "null", R"({"count":4294967296})", "[3]"}) {
        auto r = args(bad).u32("count");
        ASSERT_FALSE(r) << bad;
        // rfind with position 0 matches only at the start, so this is a "starts with" test; the
        // reason after the colon is left free.
        EXPECT_EQ(r.error().rfind("invalid args `count` for command `set_badge`: ", 0), 0u) << r.error();
    }
    EXPECT_EQ(*args(R"({"url":"x"})").text("url"), "x");
    EXPECT_FALSE(args(R"({"url":null})").text("url"));
    EXPECT_FALSE(args(R"({"url":3})").text("url"));
    EXPECT_EQ(*args(R"({"show":false})").boolean("show"), false);
    EXPECT_FALSE(args(R"({"show":0})").boolean("show"));
    // A missing key and a null both read as none, but a value of another type is still an error.
    EXPECT_EQ(*args("{}").optional_text("member"), std::nullopt);
    EXPECT_EQ(*args(R"({"member":null})").optional_text("member"), std::nullopt);
    EXPECT_EQ(*args(R"({"member":"m1"})").optional_text("member"), "m1");
    EXPECT_FALSE(args(R"({"member":1})").optional_text("member"));
    // For any() a null is a value like others; only a missing key is an error.
    EXPECT_EQ(*args(R"({"cache":null})").any("cache"), json(nullptr));
    EXPECT_FALSE(args("{}").any("cache"));

    // The unknown key "x" is ignored, and joining the three fields checks them in one comparison:
    // "t" + "p" + "nl" is "tpnl".
    auto r = args(R"({"registration":{"token":"t","practitionerId":"p","language":"nl","x":1}})").registration("registration");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token + r->practitioner_id + r->language, "tpnl");
    // The same type also reads from an array, by position, with the language third; two elements
    // are too few.
    auto a = args(R"({"registration":["t","p","fr"]})").registration("registration");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->language, "fr");
    for (const char* bad : {R"({"registration":["t","p"]})", R"({"registration":{"token":"t","language":"nl"}})",
                            R"({"registration":{"token":1,"practitionerId":"p","language":"nl"}})",
                            R"({"registration":"t"})"}) {
        EXPECT_FALSE(args(bad).registration("registration")) << bad;
    }

    // Raw headers are accepted only as an object under "headers" and with no "rawBody" beside it,
    // which would carry the bytes as text.
    EXPECT_TRUE(args(R"({"headers":{"Dovrel-Filename":"a.pdf"}})").raw_headers());
    for (const char* keyed : {R"({"name":"a.pdf"})", R"({"headers":"a.pdf"})", R"({"rawBody":"AAE=","headers":{}})"})
        EXPECT_FALSE(args(keyed).raw_headers()) << keyed;
}

TEST_F(BridgeFixture, NamesMatchWholeAndCaseSensitive) {
    app.windows["main"] = {};  // a badge would show
    // A capital, a trailing space, a name cut short, a hyphen, nothing at all, and a real name
    // with one letter more: each would pass a looser comparison than equality.
    for (const char* name : {"Set_badge", "set_badge ", "set_badg", "set-badge", "", "pair_workstations"}) {
        Recorder recorder;
        {
            // The block ends the reply's life before the answers are read. Its destruction without
            // an answer is what produces the failure expected below; a copy kept by a job would
            // leave the list empty.
            const shell::Reply reply = recorder.reply();
            EXPECT_FALSE(bridge::dispatch(app, shell::Call{name, R"({"count":1})", "main", ""}, reply)) << name;
        }
        // The test held the only copy of the reply: nothing answered it and no job kept it.
        const auto answers = recorder.now();
        ASSERT_EQ(answers.size(), 1u) << name;
        EXPECT_EQ(answers[0], std::make_pair(false, std::string("the command ended without an answer"))) << name;
    }
    EXPECT_TRUE(app.badges.empty());
}

TEST_F(BridgeFixture, EveryCommandAnswersOnceWithItsJsonOrItsErrorText) {
    using Answer = std::pair<bool, std::string>;
    // Stops before the colon, so comparisons with it check the start of the answer and not the
    // reason given.
    const auto arg_error = [](const char* key, const char* command) {
        return std::string("invalid args `") + key + "` for command `" + command + "`";
    };
    app.windows["main"] = {};
    EXPECT_EQ(call("set_badge", R"({"count":3})"), Answer(true, "null"));
    for (const char* bad : {R"({"count":-1})", R"({"count":1.5})", R"({"count":"3"})", "null"}) {
        auto answer = call("set_badge", bad);
        EXPECT_FALSE(answer.first);
        EXPECT_EQ(answer.second.rfind(arg_error("count", "set_badge"), 0), 0u) << answer.second;
    }
    // Only the valid count was recorded; the four refused calls left no badge.
    EXPECT_EQ(app.badges, std::vector<std::uint32_t>{3});

    EXPECT_EQ(call("open_external", R"({"url":"http://example.test/"})"), Answer(false, "https only"));
    EXPECT_EQ(call("open_external", R"({"url":"https://example.test/"})"), Answer(true, "null"));
    EXPECT_EQ(call("workstation_status"), Answer(true, R"({"paired":false})"));
    EXPECT_EQ(call("notifications_status"), Answer(true, R"({"registered":false})"));
    EXPECT_EQ(call("update_status"), Answer(true, R"({"state":"idle"})"));
    EXPECT_EQ(call("set_notification_names", R"({"show":true})"), Answer(false, "not signed in"));
    EXPECT_EQ(call("show_download", R"({"id":7})"), Answer(false, "unknown download"));
    EXPECT_EQ(call("install_update"), Answer(false, "no update"));

    // Pool commands.
    EXPECT_EQ(call("offline_cache_read"), Answer(true, "null"));
    EXPECT_EQ(call("offline_cache_write", R"({"cache":{"b":[1,2],"a":"é"}})"), Answer(true, "null"));
    // Written with "b" first and read back with "a" first, since nlohmann's default object sorts
    // its keys. The é stays UTF-8 and is not escaped.
    EXPECT_EQ(call("offline_cache_read"), Answer(true, R"({"a":"é","b":[1,2]})"));
    EXPECT_EQ(call("offline_cache_write", R"({"cache":"explode"})"), Answer(false, "disk on fire"));
    EXPECT_EQ(call("offline_cache_write", "{}").second.rfind(arg_error("cache", "offline_cache_write"), 0), 0u);
    EXPECT_EQ(call("offline_cache_wipe", "{}"), Answer(true, "null"));
    EXPECT_EQ(call("offline_cache_wipe", R"({"member":null})"), Answer(true, "null"));
    EXPECT_EQ(call("offline_cache_wipe", R"({"member":"m7"})"), Answer(true, "null"));
    // A missing member and a null one reach the service alike, as none.
    EXPECT_EQ(cache->wiped, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "m7"}));
    EXPECT_EQ(call("pair_workstation", R"({"code":"ok"})"), Answer(true, R"({"paired":true})"));
    EXPECT_EQ(call("pair_workstation", R"({"code":"bad"})"), Answer(false, "invalid_code"));
    EXPECT_EQ(call("workstation_signed_in", "{}"), Answer(true, "null"));
    EXPECT_EQ(call("workstation_signed_in", R"({"accessToken":"tok"})"), Answer(true, "null"));
    EXPECT_EQ(workstation->tokens, (std::vector<std::optional<std::string>>{std::nullopt, "tok"}));
    EXPECT_EQ(call("notifications_signed_out"), Answer(true, "null"));
    EXPECT_EQ(notifications->sign_outs, 1);
    EXPECT_FALSE(call("notifications_signed_in", R"({"registration":5})").first);

    // A keyed command given a raw body, and the raw-body command given keys, no bytes or bytes as text.
    const std::string raw = R"({"headers":{"Dovrel-Filename":"a.pdf"}})";
    // Makes a new body for each call, so no call depends on what an earlier one did with its file.
    const auto bytes = [] { return shell::Body::adopt(support::memory_file("%PDF")); };
    EXPECT_EQ(call("pair_workstation", raw, "main", bytes()).second.rfind(arg_error("code", "pair_workstation"), 0), 0u);
    EXPECT_EQ(call("save_download", R"({"name":"a.pdf"})", "main", bytes()), Answer(false, "expected the file's bytes"));
    EXPECT_EQ(call("save_download", raw), Answer(false, "expected the file's bytes"));
    EXPECT_EQ(call("save_download", R"({"rawBody":"AAE=","headers":{"Dovrel-Filename":"a.pdf"}})"),
              Answer(false, "expected the file's bytes"));
    // Headers and bytes are both present here, so the refusal comes from the check on what may be
    // saved and no longer from missing bytes.
    EXPECT_EQ(call("save_download", R"({"headers":{"dovrel-filename":"x.exe"}})", "main", bytes()),
              Answer(false, "not a document the app saves"));

    // Window commands.
    EXPECT_EQ(call("open_window", R"({"path":"//evil.test/x"})"), Answer(false, "a path on the site only"));
    // The counter is global and keeps its value between tests; set to 1, it makes the label "w1"
    // that is looked up below.
    windows::WINDOW_COUNTER = 1;
    EXPECT_EQ(call("open_window", R"({"path":"/agenda?d=1"})"), Answer(true, "null"));
    EXPECT_EQ(app.windows.at("w1").spec.url, "https://app.example.test:8443/agenda?d=1");
}

TEST(BridgeDispatch, ACommandOfAServiceNotRegisteredSaysSo) {
    // A bare app without the fixture, so none of the services is registered by the test. dispatch
    // still returns true, because the command is known; the missing service is told in the answer.
    testing::FakeApp app;
    for (const char* command : {"workstation_status", "notifications_status", "update_status", "install_update",
                                "offline_cache_read", "notifications_signed_out"}) {
        Recorder recorder;
        ASSERT_TRUE(bridge::dispatch(app, shell::Call{command, "{}", "main", "https://app.example.test:8443/"}, recorder.reply()));
        EXPECT_EQ(recorder.wait(), std::make_pair(false, std::string("the service is not running"))) << command;
    }
}

TEST_F(BridgeFixture, ShowDownloadRevealsAnAnnouncedFileAgainAndAgain) {
    std::vector<std::string> revealed;
    // Changes the opener the fixture already registered. Capturing the local list by reference
    // works because each call() waits for its answer while the list is alive.
    app.state().try_get<windows::Opener>()->reveal = [&](const std::string& path) {
        revealed.push_back(path);
        return path.find("gone") == std::string::npos ? common::Status() : common::Status(common::unexpected("no such file"));
    };
    app.state().manage(std::make_shared<bridge::Downloads>());
    app.windows["main"] = {};
    // The ids are taken from the return values and not written out, because the download counter
    // is global and may have moved in other tests.
    const auto first = bridge::announce_download(app, "main", "/home/u/Downloads/a.pdf");
    const auto second = bridge::announce_download(app, "main", "/home/u/Downloads/gone.pdf");
    using Answer = std::pair<bool, std::string>;
    const std::string id = R"({"id":)" + std::to_string(first) + "}";
    EXPECT_EQ(call("show_download", id), Answer(true, "null"));
    EXPECT_EQ(call("show_download", id), Answer(true, "null"));
    EXPECT_EQ(call("show_download", R"({"id":)" + std::to_string(second) + "}"), Answer(false, "no such file"));
    // One past the last id given out, so no download has it. It is also missing from the list
    // below: an unknown id does not reach the opener.
    EXPECT_EQ(call("show_download", R"({"id":)" + std::to_string(second + 1) + "}"), Answer(false, "unknown download"));
    // The first path appears twice, so showing a download must not remove it from the registry.
    EXPECT_EQ(revealed, (std::vector<std::string>{"/home/u/Downloads/a.pdf", "/home/u/Downloads/a.pdf",
                                                  "/home/u/Downloads/gone.pdf"}));
}

TEST_F(BridgeFixture, EveryKeyedCommandRefusesAMissingOrIllTypedArgument) {
    // Command, the key it needs, and arguments where that key is ill-typed, incomplete or, for
    // offline_cache_write, replaced by another one.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"open_external", "url", R"({"url":1})"},
        {"open_window", "path", R"({"path":null})"},
        {"show_download", "id", R"({"id":"1"})"},
        {"pair_workstation", "code", R"({"code":123456})"},
        {"workstation_signed_in", "accessToken", R"({"accessToken":5})"},
        {"notifications_signed_in", "registration", R"({"registration":{"token":"t"}})"},
        {"set_notification_names", "show", R"({"show":"yes"})"},
        {"set_badge", "count", R"({"count":2.5})"},
        {"offline_cache_write", "cache", R"({"other":1})"},
        {"offline_cache_wipe", "member", R"({"member":false})"},
    };
    for (const auto& [command, key, bad] : cases) {
        const std::string prefix = std::string("invalid args `") + key + "` for command `" + command + "`: ";
        // Each row runs twice, once with its bad arguments and once with an empty object, so a
        // wrong and a missing value must give the same prefix.
        for (const std::string& args : {std::string(bad), std::string("{}")}) {
            // An absent optional text reads as none: not an error.
            if (args == "{}" && (std::string(key) == "accessToken" || std::string(key) == "member")) continue;
            auto [ok, text] = call(command, args);
            EXPECT_FALSE(ok) << command << " " << args;
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << command << " " << args << ": " << text;
        }
    }
    // Decoding has to fail before any effect, so nothing may have been recorded.
    EXPECT_TRUE(app.badges.empty());
    EXPECT_TRUE(workstation->tokens.empty());
    EXPECT_FALSE(cache->stored);
    EXPECT_TRUE(cache->wiped.empty());
    EXPECT_TRUE(opened.empty());
}

// Arguments past the command's size limit are refused before anything reads them; arguments nested
// past the JSON bound are refused by the reader; neither reaches a service.
TEST_F(BridgeFixture, ArgumentsTooLargeOrTooDeepAreRefused) {
    // Builds an object of exactly size bytes with one text value. For "count" and 4096 the head is
    // 10 bytes and the end 2, which leaves 4084 letters. The size must be at least the head plus
    // 2, or the unsigned subtraction wraps.
    const auto padded = [](const std::string& key, std::size_t size) {
        std::string head = R"({")" + key + R"(":")";
        return head + std::string(size - head.size() - 2, 'a') + R"("})";
    };
    const std::tuple<const char*, const char*, std::size_t> limits[] = {
        {"set_badge", "count", 4096},
        {"open_window", "path", 4096},
        {"open_external", "url", 65536},
        {"workstation_signed_in", "accessToken", 65536},
        {"offline_cache_write", "cache", 8388608},
    };
    for (const auto& [command, key, limit] : limits) {
        // At the limit the text is read (and refused for what it holds, if at all); one byte more is not.
        auto at_limit = call(command, padded(key, limit));
        // Only the size error is ruled out here. set_badge still refuses a text as its count,
        // while offline_cache_write succeeds and stores it.
        EXPECT_EQ(at_limit.second.find("larger than"), std::string::npos) << command << ": " << at_limit.second;
        EXPECT_EQ(call(command, padded(key, limit + 1)),
                  std::make_pair(false, fmt::format("invalid args for command `{}`: larger than {} bytes", command, limit)));
    }
    // saveDownload's limit is the file's own: a file of exactly 256 MiB passes it, whatever its arguments.
    const std::string headers = R"({"headers":{}})";
    // 256 << 20 is 268435456, the largest size allowed; the second size is one byte over.
    for (const std::uint64_t size : {std::uint64_t{256} << 20, (std::uint64_t{256} << 20) + 1}) {
        const int fd = support::memory_file("", false);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: nothing is written
        // Sealing has to come after ftruncate: with F_SEAL_GROW set, the file could no longer be
        // enlarged.
        ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
        EXPECT_EQ(call("save_download", headers, "main", shell::Body::adopt(fd)).second,
                  size > (256u << 20) ? "invalid args for command `save_download`: larger than 268435456 bytes"
                                      : "not a document the app saves");
    }
    cache->stored.reset();  // what the calls at the limit stored
    // With both fakes emptied, the checks at the end speak only of the calls that follow.
    workstation->tokens.clear();
    // The limit also holds for a command that needs no arguments, and it counts raw bytes: the
    // array is empty, but its text is 4098 bytes long.
    EXPECT_EQ(call("workstation_status", "[" + std::string(4096, ' ') + "]"),
              std::make_pair(false, std::string("invalid args for command `workstation_status`: larger than 4096 bytes")));

    // The whole text is 1210 bytes, below the smallest limit above, so only the depth can refuse
    // it. All four commands get the key "cache", which most do not take: the depth error must come
    // before any talk of keys or of a missing body.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    for (const char* command : {"set_badge", "open_window", "offline_cache_write", "save_download"}) {
        EXPECT_EQ(call(command, R"({"cache":)" + deep + "}"),
                  std::make_pair(false, std::string("invalid args for command `") + command +
                                            "`: nested deeper than 512 levels"));
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(workstation->tokens.empty());
    EXPECT_FALSE(cache->stored);
}

TEST_F(BridgeFixture, SignedOutClosesTheOtherWindowsAndBringsMainBack) {
    for (const char* label : {"main", "w1", "w2"}) {
        ASSERT_TRUE(windows::build(app, label, "https://app.example.test:8443/", std::nullopt, true));
    }
    EXPECT_EQ(call("signed_out", "null", "main").first, true);
    EXPECT_EQ(app.order, std::vector<std::string>{"main"});
    // The call came from main itself, which is brought back without a reload; the call from w3
    // below does reload it.
    EXPECT_EQ(std::count(app.calls.begin(), app.calls.end(), "reload main"), 0);

    ASSERT_TRUE(windows::build(app, "w3", "https://app.example.test:8443/", std::nullopt, true));
    // Drops what building the windows recorded, so the exact list below holds only what signed_out
    // did, in order.
    app.calls.clear();
    // The calling window is closed by its own command, and the answer must still arrive.
    EXPECT_EQ(call("signed_out", "null", "w3").first, true);
    EXPECT_EQ(app.calls, (std::vector<std::string>{"close w3", "reload main", "show main", "unminimize main",
                                                   "focus main"}));
}

TEST(BridgePageScript, CarriesTheSiteAsJsonTexts) {
    // The quote in the path is there to try the quoting: the parsed URL carries it as %22, so it
    // cannot end the script's string. The origin leaves the path out.
    auto script = bridge::init_script(url("https://app.example.test:8443/p\"q/"));
    EXPECT_NE(script.find(R"(var SITE = "https://app.example.test:8443/p%22q/", ORIGIN = "https://app.example.test:8443")"),
              std::string::npos);
    // The version is written out here, so changing it in the script means changing this text too.
    EXPECT_NE(script.find(R"(VERSION = "0.1.0", PLATFORM = "linux")"), std::string::npos);
    EXPECT_NE(script.find(R"(APP_PROTOCOL = "dovrel-app:")"), std::string::npos);
    // This looks at the whole script, so an @ in its fixed text fails the test just as one in a
    // filled-in value would.
    EXPECT_EQ(script.find('@'), std::string::npos);
}

// The page objects' methods and the commands they call, as the page script writes them, against the
// command table: every row once on dovrelDesktop, and on dovrelStart exactly the rows granted to the start page.
TEST(BridgePageScript, MethodsMatchTheCommandTable) {
    const std::string script = bridge::init_script(url("https://app.example.test/"));
    const auto start_at = script.find("define(\"dovrelStart\"");
    const auto desktop_at = script.find("define(\"dovrelDesktop\"");
    ASSERT_NE(start_at, std::string::npos);
    ASSERT_NE(desktop_at, std::string::npos);
    // The script is cut at these two positions, so dovrelStart must come first; otherwise the
    // length given to substr below would wrap around.
    ASSERT_LT(start_at, desktop_at);
    using Pairs = std::set<std::pair<std::string, std::string>>;  // method, command
    auto methods = [](const std::string& text) {
        // Captures a method's name and the command in the quotes after it, as in name:
        // keyed("set_badge", or after a function whose body begins with return invoke(. A method
        // written in another form is not seen, and its row then counts as missing.
        static const std::regex member(R"re((\w+): (?:call\(|keyed\(|raw\(|function \([^)]*\) \{\s*return invoke\()"(\w+)")re");
        Pairs pairs;
        for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it) {
            EXPECT_TRUE(pairs.emplace((*it)[1], (*it)[2]).second) << (*it)[0];
        }
        return pairs;
    };
    Pairs desktop_expected;
    std::set<std::string> start_expected;
    // The expected sets come from the table, so a new command needs a row and a method in the
    // script, but no change here.
    for (const auto& c : bridge::COMMANDS) {
        desktop_expected.emplace(c.method, c.name);
        if (c.pages == bridge::Pages::SiteAndStart) start_expected.emplace(c.name);
    }
    EXPECT_EQ(methods(script.substr(desktop_at)), desktop_expected);
    std::set<std::string> start_commands;
    // For the start page only the commands are compared; its method names are dropped and may
    // differ from the table's.
    for (const auto& [method, command] : methods(script.substr(start_at, desktop_at - start_at))) {
        start_commands.insert(command);
    }
    EXPECT_EQ(start_commands, start_expected);
}

TEST_F(BridgeFixture, EventsReachEveryWindowDownloadsOnlyTheirOwn) {
    for (const char* label : {"main", "w1", "w2"}) {
        ASSERT_TRUE(windows::build(app, label, "https://app.example.test:8443/", std::nullopt, true));
    }
    bridge::announce_workstation(app, R"({"paired":true})");
    // Three windows and three scripts, with the same text expected for each.
    ASSERT_EQ(app.evals.size(), 3u);
    for (const auto& [label, script] : app.evals) {
        EXPECT_EQ(script,
                  R"(window.dispatchEvent(new CustomEvent('dovrel-desktop:workstation', { detail: {"paired":true} })))");
    }
    app.evals.clear();
    // Sets the global counter so that the ids are 1 and 2 whatever ran before.
    bridge::DOWNLOAD_COUNTER = 1;
    EXPECT_EQ(bridge::announce_download(app, "w1", "/home/u/Downloads/Rapport é.pdf"), 1u);
    EXPECT_EQ(bridge::announce_download(app, "w2", "/home/u/Downloads/b.csv"), 2u);
    ASSERT_EQ(app.evals.size(), 2u);
    EXPECT_EQ(app.evals[0].first, "w1");
    // The page is told the id and the last part of the path only; the full path stays in the
    // registry, where the id leads to it.
    EXPECT_EQ(app.evals[0].second,
              R"(window.dispatchEvent(new CustomEvent('dovrel-desktop:download', { detail: {"id":1,"name":"Rapport é.pdf"} })))");
    auto registry = app.state().try_get<bridge::Downloads>();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->paths.at(2), "/home/u/Downloads/b.csv");
}

}  // namespace
