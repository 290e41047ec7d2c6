// The update service on a fake updater and a fake clock: version order, the release record, minisign
// signatures made at test time with the `minisign` tool, the loop's timing, the phase sequences, the
// order of the outlets, and the install at quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "support/update_signing.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/release.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "updates/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updates::Phase;

// ---- versions --------------------------------------------------------------------------------------------

TEST(UpdateVersion, OrdersBySemanticVersionRules) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"0.1.0", "0.2.0"},
        {"0.9.9", "1.0.0"},
        {"1.2.3", "1.2.10"},          // numbers, not text
        {"1.0.0-alpha", "1.0.0"},     // a pre-release ranks below its release
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0", "1.0.0+build.1"},   // the build part counts, none ranks lowest
        {"1.0.0+build.1", "1.0.0+build.2"},
        {"1.0.0-alpha+zzz", "1.0.0-beta"},
    };
    // Each pair is compared in both directions, so an ordering that calls two versions equal, or
    // that holds only one way round, fails as well.
    for (const auto& c : cases) {
        auto lower = updates::parse_version(c.lower);
        auto higher = updates::parse_version(c.higher);
        ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
        EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
        EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
    }
    // Leading v letters are dropped before parsing, two as well as one, so a tag-style version
    // equals the plain one.
    EXPECT_EQ(*updates::parse_version("v0.2.0"), *updates::parse_version("0.2.0"));
    EXPECT_EQ(*updates::parse_version("vv1.0.0-rc.1+b"), *updates::parse_version("1.0.0-rc.1+b"));
    // In order: empty text, too few and too many numbers, a leading zero, an empty pre-release, a
    // numeric pre-release part with a leading zero, an empty build part, an empty part between
    // dots, a foreign prefix and a trailing space. Parsing has to use up the whole text, or the
    // last one would pass.
    for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "x1.0.0", "1.0.0 "}) {
        EXPECT_FALSE(updates::parse_version(bad)) << bad;
    }
}

// ---- the release record ----------------------------------------------------------------------------------

TEST(UpdateRelease, ReadsEachFormAndNamesWhatIsMissing) {
    struct Case {
        const char* body;
        const char* version;  // expected version, or null when an error is expected
        const char* url_or_error;
    };
    // The first row holds two platform entries and expects the tar one, so `linux-x86_64-tar` wins
    // over `linux-x86_64`. The second shows the fallback to the plain entry, and the third that
    // `name` can stand in for `version`. A `platforms` object without a usable entry is an error
    // of its own.
    const Case cases[] = {
        {R"({"version":"0.2.0","platforms":{"linux-x86_64-tar":{"url":"https://a/tar","signature":"s1"},
             "linux-x86_64":{"url":"https://a/plain","signature":"s2"}}})", "0.2.0", "https://a/tar"},
        {R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s2"}}})", "0.2.0",
         "https://a/plain"},
        {R"({"name":"0.3.0","url":"https://a/top","signature":"s"})", "0.3.0", "https://a/top"},
        {R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://a/top","signature":"s"})",
         "0.2.0", "https://a/top"},
        {R"({"version":"0.2.0","platforms":{"darwin-x86_64-app":{"url":"u","signature":"s"}}})", nullptr,
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
        {R"({"version":"0.2.0","signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"u"})", nullptr, "the `signature` field was not set on the updater response"},
        {R"({"url":"u","signature":"s"})", nullptr, "the `version` field was not set on the updater response"},
        {R"({"version":"soon","url":"u","signature":"s"})", nullptr, "not a semantic version: soon"},
        {R"({"version":2,"url":"u","signature":"s"})", nullptr, "the `version` field of the updater response is not a string"},
        {R"([1,2])", nullptr, "the updater response is not a JSON object"},
    };
    for (const auto& c : cases) {
        auto release = updates::parse_release(c.body);
        // The version column chooses the branch, and the last column is then read as the URL or as
        // the exact error text. For "v0.2.0" the expected `version_text` is "0.2.0", so the stored
        // text has lost its prefix too.
        if (c.version) {
            ASSERT_TRUE(release) << c.body << ": " << release.error();
            EXPECT_EQ(release->version_text, c.version);
            EXPECT_EQ(release->url, c.url_or_error);
        } else {
            ASSERT_FALSE(release) << c.body;
            EXPECT_EQ(release.error(), c.url_or_error);
        }
    }
    // Only the failure is checked here, so the wording of the JSON error can change without
    // breaking the test.
    EXPECT_FALSE(updates::parse_release("{not json"));
}

// ---- signatures ------------------------------------------------------------------------------------------

TEST(UpdateSignature, ChecksBothSignaturesAndTheSignedVersion) {
    support::UpdateSigner signer;
    support::UpdateSigner other;
    const std::string package = "package bytes\x01\x02";
    // The key is accepted in two forms, `key()` and `key_line()`, and both must parse to the same
    // key bytes.
    auto key = updates::minisign::parse_public_key(signer.key());
    ASSERT_TRUE(key) << key.error();
    auto key_from_line = updates::minisign::parse_public_key(signer.key_line());
    ASSERT_TRUE(key_from_line) << key_from_line.error();
    EXPECT_EQ(key->key, key_from_line->key);

    // The fields of the trusted comment are separated by tabs, and the signed version is found by
    // its `version:` field, wherever that stands in the comment.
    const std::string good_comment = "timestamp:1\tfile:package\tversion:0.2.0";
    // Rewrites the version inside a finished signature file. "version:0.2.0" is 13 characters long
    // and so is its replacement, so nothing else moves. The package signature still holds, and
    // only the second signature, the one that covers the trusted comment, can catch the change.
    // The file is encoded again because the verifier takes base64.
    auto altered_comment = [&] {
        std::string file = signer.signature_file(package, good_comment);
        file.replace(file.find("version:0.2.0"), 13, "version:0.9.0");
        return common::base64::encode(file);
    };
    struct Case {
        const char* name;
        std::string signature;
        std::string bytes;
        const char* error;  // null: verifies
    };
    // The third argument of `signature` picks the legacy form over the prehashed one, and both
    // must verify. The altered legacy package keeps its length and changes only the first byte, p
    // to P. "%%%" is refused for its length, since three characters are not a multiple of four. A
    // signed "v0.2.0" matches the announced "0.2.0", so versions are compared without the prefix.
    const std::vector<Case> cases = {
        {"good prehashed", signer.signature(package, good_comment), package, nullptr},
        {"good legacy", signer.signature(package, good_comment, true), package, nullptr},
        {"wrong key", other.signature(package, good_comment), package,
         "the signature was made with another key than the update key"},
        {"altered package", signer.signature(package, good_comment), package + "x",
         "the signature does not verify with the update key"},
        {"altered legacy package", signer.signature(package, good_comment, true), "P" + package.substr(1),
         "the signature does not verify with the update key"},
        {"altered trusted comment", altered_comment(), package,
         "the signature's trusted comment does not verify with the update key"},
        {"no version field", signer.signature(package, "timestamp:1\tfile:package"), package,
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"another version", signer.signature(package, "version:0.3.0"), package,
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"v0.2.0", signer.signature(package, "file:p\tversion:v0.2.0"), package, nullptr},
        {"not base64", "%%%", package, "the signature is not base64: bad base64 length"},
    };
    for (const auto& c : cases) {
        // Each row is verified as if the endpoint had announced 0.2.0. That is why a valid
        // signature over version 0.3.0 must still fail.
        auto verified = updates::minisign::verify_package(*key, c.bytes, c.signature, "0.2.0");
        if (!c.error) {
            EXPECT_TRUE(verified) << c.name << ": " << verified.error();
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_EQ(verified.error(), c.error) << c.name;
        }
    }
    EXPECT_FALSE(updates::minisign::parse_public_key("bm90IGEga2V5"));
}

// ---- the service on a fake updater ---------------------------------------------------------------------

// What the fake updater answers, one step at a time.
struct Script {
    // Guards the queues and the call list inside the fake, because the loop's first turn runs on
    // another thread than the test.
    std::mutex mutex;
    // Three outcomes fit in one entry: an error, an empty optional for nothing newer, or a
    // release. An empty queue counts as nothing newer, so tests queue only the answers that differ
    // from that.
    std::deque<common::Expected<std::optional<updates::Release>>> checks;
    std::deque<common::Expected<std::string>> downloads;
    std::deque<common::Status> installs;
    std::vector<std::string> calls;  // "check", "download 0.2.0", "install 0.2.0"
    std::string make_error;          // non-empty: making the updater fails
    // Takes precedence over `installs`. It runs with `mutex` held, so it must not call
    // `Rig::calls()`, which locks the same non-recursive mutex.
    std::function<common::Status(const updates::Release&, const std::string& package)> installer;  // set: installs run it
};

// Plays back a `Script` and logs each call in it. The service may ask for a new updater at any
// time, so the object keeps no state of its own: queues and log live in the `Script`, which has to
// outlive every fake made on it. Each method logs the call first, so failed attempts appear in the
// list too.
class FakeUpdater : public updates::Updater {
public:
    explicit FakeUpdater(Script& s) : s_(s) {}
    common::Expected<std::optional<updates::Release>> check() override {
        std::lock_guard lock(s_.mutex);
        s_.calls.push_back("check");
        if (s_.checks.empty()) return std::optional<updates::Release>{};
        auto next = s_.checks.front();
        s_.checks.pop_front();
        return next;
    }
    common::Expected<std::string> download(const updates::Release& r) override {
        std::lock_guard lock(s_.mutex);
        s_.calls.push_back("download " + r.version_text);
        // With nothing queued a download succeeds with the bytes "bytes". The queued answer is
        // copied out before the pop, which destroys the front element.
        auto next = s_.downloads.empty() ? common::Expected<std::string>("bytes") : s_.downloads.front();
        if (!s_.downloads.empty()) s_.downloads.pop_front();
        return next;
    }
    common::Status install(const updates::Release& r, const std::string& package) override {
        std::lock_guard lock(s_.mutex);
        s_.calls.push_back("install " + r.version_text);
        if (s_.installer) return s_.installer(r, package);
        // With nothing queued the install succeeds, since a default `Status` holds no error.
        auto next = s_.installs.empty() ? common::Status{} : s_.installs.front();
        if (!s_.installs.empty()) s_.installs.pop_front();
        return next;
    }

private:
    Script& s_;
};

// Builds a release as the fake would announce it. The text must be a valid version, because the
// parse result is dereferenced unchecked. The signature stays unset: the fake updater verifies
// nothing.
updates::Release release(const char* version) {
    updates::Release r;
    r.version = *updates::parse_version(version);
    r.version_text = version;
    r.url = "https://example.invalid/p.tar.gz";
    return r;
}

// One service with every outside effect replaced: the outlets, the updater, the clock, the sleep
// and the restart. The hooks capture `this`, so a rig has to stay where it was built and outlive
// any job the service handed to `sleep`.
struct Rig {
    testing::FakeApp app;
    Script script;
    std::vector<std::string> shown;  // "tray <json>" / "pages <json>"
    // A fixed moment well after the epoch, so tests can turn the clock back a day without going
    // below zero. It moves only when a test changes it.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
    std::vector<std::chrono::seconds> sleeps;
    // The job the loop asked to have run after its sleep. It is kept here and not run, so the test
    // decides when the next turn happens.
    std::function<void()> next_turn;
    std::atomic<int> scheduled{0};  // set after next_turn, for the thread that waits for the first turn
    int restarts = 0;
    std::function<common::Status()> restart;  // set: the restart runs it
    std::shared_ptr<updates::Updates> service;

    explicit Rig(std::string key = "a-key", std::string base = "https://api.example") {
        updates::Options o;
        o.key = std::move(key);
        // Both outlets append to the same list, which is what lets a test see the order between
        // tray and pages.
        o.outlets.tray = [this](shell::App&, const updates::Status& s) { shown.push_back("tray " + s.serialize()); };
        o.outlets.pages = [this](shell::App&, const updates::Status& s) { shown.push_back("pages " + s.serialize()); };
        // A scripted `make_error` fails before any updater exists, so no "check" is logged for it.
        // Otherwise each updater made is a new fake on the same script, and the queues carry on
        // where the last one left them.
        o.make_updater = [this](const std::string&) -> common::Expected<std::unique_ptr<updates::Updater>> {
            if (!script.make_error.empty()) return common::unexpected(script.make_error);
            return std::unique_ptr<updates::Updater>(new FakeUpdater(script));
        };
        o.now = [this] { return now; };
        // Returns at once instead of waiting. The counter goes up last: a thread that sees it
        // above zero also sees the finished `sleeps` and `next_turn`.
        o.sleep = [this](shell::App&, std::chrono::seconds d, std::function<void()> job) {
            sleeps.push_back(d);
            next_turn = std::move(job);
            ++scheduled;
        };
        o.restart = [this]() -> common::Status {
            ++restarts;
            if (restart) return restart();
            return common::unexpected("restarted");  // a real restart does not come back
        };
        service = updates::Updates::create(base, std::move(o));
    }
    // The phases shown on the pages, as "phase" or "phase version".
    std::vector<std::string> phases() const {
        // The tray lines are skipped, so each phase is listed once. For example `pages
        // {"state":"ready","current":"0.1.0","version":"0.2.0"}` becomes "ready 0.2.0", and a null
        // version leaves just the state.
        std::vector<std::string> out;
        for (const auto& line : shown) {
            if (line.rfind("pages ", 0) != 0) continue;
            // 6 is the length of "pages ", the prefix tested above.
            auto j = nlohmann::json::parse(line.substr(6));
            out.push_back(j["state"].get<std::string>() + (j["version"].is_null() ? "" : " " + j["version"].get<std::string>()));
        }
        return out;
    }
    // Returns a copy taken under the lock, so the result stays valid while the service's thread
    // goes on logging calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(script.mutex);
        return script.calls;
    }
};

TEST(UpdateService, WithoutUsableKeyItIsUnavailableAndNeverChecks) {
    for (const char* key : {"", "   ", "\t\n"}) {
        // The capture starts before the rig is built, so a line written while the service is being
        // created is counted.
        support::LogCapture log;
        Rig rig(key);
        EXPECT_EQ(rig.service->status().serialize(), R"({"state":"unavailable","current":"0.1.0","version":null})");
        EXPECT_EQ(log.count("updates: this build has no update key, it never checks"), 1u);
        EXPECT_FALSE(rig.service->endpoint());
        auto checked = rig.service->check(rig.app);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "this build has no update key");
        // Starting the loop without a key must do nothing visible: no phase is shown and no call
        // reaches the updater.
        updates::Updates::start(rig.service, rig.app);
        EXPECT_TRUE(rig.shown.empty());
        EXPECT_TRUE(rig.calls().empty());
    }
    // The space in the host makes the endpoint invalid. The service then ends up unavailable just
    // as it does without a key.
    Rig unparsable("key", "https://exa mple");  // an endpoint that does not parse
    EXPECT_EQ(unparsable.service->status().state, Phase::Unavailable);

    // Blanks around a key are trimmed, so this one counts as usable, while a key of blanks alone
    // is the same as none.
    Rig padded("  key  ");
    EXPECT_EQ(padded.service->endpoint().value_or(""), "https://api.example/api/v1/desktop/latest.json");
    EXPECT_EQ(padded.service->status().serialize(), R"({"state":"idle","current":"0.1.0","version":null})");
}

TEST(UpdateService, EveryPhaseChangeTellsTheTrayThenThePages) {
    Rig rig;
    rig.service->set(rig.app, Phase::Checking, std::nullopt);
    rig.service->set(rig.app, Phase::Downloading, "0.2.0");
    EXPECT_EQ(rig.shown, (std::vector<std::string>{
                             R"(tray {"state":"checking","current":"0.1.0","version":null})",
                             R"(pages {"state":"checking","current":"0.1.0","version":null})",
                             R"(tray {"state":"downloading","current":"0.1.0","version":"0.2.0"})",
                             R"(pages {"state":"downloading","current":"0.1.0","version":"0.2.0"})",
                         }));
}

TEST(UpdateService, CheckOutcomesShowAsPhases) {
    struct Case {
        const char* name;
        std::function<void(Script&)> prepare;
        std::vector<std::string> phases;
        std::string result;  // "true", "false" or the error text
        const char* log_line;
    };
    // The `make_error` row still shows "checking" first: the phase changes before the updater is
    // made. A failure after the download began goes to "failed" without a version, even though the
    // release was known by then.
    const std::vector<Case> cases = {
        {"nothing newer", [](Script&) {}, {"checking", "idle"}, "false", "updates: up to date"},
        {"check fails", [](Script& s) { s.checks.push_back(common::unexpected("Could not fetch a valid release JSON from the remote")); },
         {"checking", "failed"}, "Could not fetch a valid release JSON from the remote",
         "updates: check failed: Could not fetch a valid release JSON from the remote"},
        {"updater refused", [](Script& s) { s.make_error = "The configured updater endpoint must use a secure protocol like `https`."; },
         {"checking", "failed"}, "The configured updater endpoint must use a secure protocol like `https`.",
         "updates: check failed: The configured updater endpoint must use a secure protocol like `https`."},
        {"newer, verified", [](Script& s) { s.checks.push_back(std::optional(release("0.2.0"))); },
         {"checking", "downloading 0.2.0", "ready 0.2.0"}, "true", "updates: 0.2.0 downloaded and verified, installs at quit"},
        {"newer, bad signature",
         [](Script& s) {
             s.checks.push_back(std::optional(release("0.2.0")));
             // The updater's `download` covers the signature check as well, so a bad signature
             // reaches the service as a failed download.
             s.downloads.push_back(common::unexpected("the signature does not verify with the update key"));
         },
         {"checking", "downloading 0.2.0", "failed"}, "the signature does not verify with the update key",
         "updates: check failed: the signature does not verify with the update key"},
    };
    for (const auto& c : cases) {
        support::LogCapture log;
        Rig rig;
        c.prepare(rig.script);
        auto checked = rig.service->check(rig.app);
        // Flattens the three outcomes to one text: "true" when an update is ready, "false" when
        // there is nothing newer, or the error.
        std::string result = checked ? (*checked ? "true" : "false") : checked.error();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(rig.phases(), c.phases) << c.name;
        EXPECT_EQ(log.count(c.log_line), 1u) << c.name << "\n" << log.text();
    }
}

TEST(UpdateService, AWaitingUpdateAnswersChecksWithoutARequest) {
    Rig rig;
    rig.script.checks.push_back(std::optional(release("0.2.0")));
    ASSERT_TRUE(*rig.service->check(rig.app));
    // Forgets the phases of the first check, so that whatever is listed afterwards comes from the
    // second one.
    rig.shown.clear();
    auto again = rig.service->check(rig.app);
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(rig.shown.empty());
    // The list still ends with the first download. The second check answered true from the update
    // already held, without asking the updater.
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"check", "download 0.2.0"}));
}

TEST(UpdateService, InstallOnRequest) {
    {
        // Nothing newer: a whole check, then "no update".
        Rig rig;
        // With nothing waiting, the request first runs a normal check. Its empty answer becomes
        // the error "no update", while the phases end in "idle" and not in "failed".
        auto outcome = rig.service->install_and_restart(rig.app);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "no update");
        EXPECT_EQ(rig.phases(), (std::vector<std::string>{"checking", "idle"}));
    }
    {
        // Nothing waiting: check, download, install, restart.
        support::LogCapture log;
        Rig rig;
        rig.script.checks.push_back(std::optional(release("0.2.0")));
        (void)rig.service->install_and_restart(rig.app);
        // The rig's restart counts the call and then returns an error, so the outcome of this
        // request says nothing useful and is discarded. The count shows that the restart was
        // reached.
        EXPECT_EQ(rig.restarts, 1);
        EXPECT_EQ(rig.calls(), (std::vector<std::string>{"check", "download 0.2.0", "install 0.2.0"}));
        // Index 3 follows "checking", "downloading 0.2.0" and "ready 0.2.0": an update fetched on
        // request passes through the same phases as one found by a check.
        EXPECT_EQ(rig.phases()[3], "installing 0.2.0");
        EXPECT_EQ(log.count("updates: installing 0.2.0 and restarting"), 1u);
    }
    {
        // A waiting update is installed without a request; a failure drops it and the next attempt downloads again.
        support::LogCapture log;
        Rig rig;
        rig.script.checks.push_back(std::optional(release("0.2.0")));
        ASSERT_TRUE(*rig.service->check(rig.app));
        rig.shown.clear();
        rig.script.installs.push_back(common::unexpected("disk full"));
        auto outcome = rig.service->install_and_restart(rig.app);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "disk full");
        EXPECT_EQ(rig.phases(), (std::vector<std::string>{"installing 0.2.0", "failed"}));
        EXPECT_EQ(log.count("updates: install failed: disk full"), 1u);
        // The restart comes only after a successful install, so a failed one leaves the running
        // program alone.
        EXPECT_EQ(rig.restarts, 0);
        // The release has to be queued again because the failed install dropped the waiting
        // update. The second request therefore starts over with a check, and the call list shows
        // the whole sequence twice.
        rig.script.checks.push_back(std::optional(release("0.2.0")));
        (void)rig.service->install_and_restart(rig.app);
        EXPECT_EQ(rig.calls(), (std::vector<std::string>{"check", "download 0.2.0", "install 0.2.0", "check",
                                                         "download 0.2.0", "install 0.2.0"}));
        EXPECT_EQ(rig.restarts, 1);
    }
}

// A failed install tells the page that asked no folder of the user's (their names say who the user is), only
// the install's own names and the system's text; its log line adds the install folder.
TEST(UpdateService, AFailedInstallTellsThePageNoFolderAndTheLogTheInstallFolder) {
    support::TempDir tree;
    fs::create_directories(tree / "bin");
    ASSERT_TRUE(support::write_file(tree / "bin/dovrel-desktop", "#!/bin/sh\n"));
    fs::permissions(tree / "bin/dovrel-desktop", fs::perms(0755));
    const std::string package = support::tar_gz_of(tree.path());
    // Runs the real install on a real package in place of the scripted answer, ignoring the bytes
    // the fake download returned. `root()` is asked at each call, after the case has pointed
    // `XDG_DATA_HOME` at its own folder.
    const auto install = [&](const updates::Release& r, const std::string&) {
        return updates::install::install_package(updates::install::root(), r.version_text, package);
    };
    struct Case {
        const char* name;
        std::string version;
        std::function<void(Rig&, const std::string& data)> prepare;
        std::string page;  // the error the page gets
    };
    const Case cases[] = {
        {"the install folder's folder open to others' writes", "0.2.0",
         [&](Rig& rig, const std::string& data) {
             fs::permissions(data, fs::perms(0777));
             rig.script.installer = install;
         },
         "cannot use the install folder: its folder is writable by other users"},
        {"a version too long for a folder's name", "0.2.0-" + std::string(300, 'a'),
         [&](Rig& rig, const std::string&) { rig.script.installer = install; }, "mkdir: File name too long"},
        // Nothing is installed in this data folder: the real restart finds no program to start.
        {"the installed program does not start", "0.2.0",
         [](Rig& rig, const std::string&) { rig.restart = [] { return updates::restart(); }; },
         "cannot start current/bin/dovrel-desktop: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        support::ScopedEnv env;
        env.set("XDG_DATA_HOME", dir / "data");
        // The folder has to exist before `prepare`, because the first case changes its
        // permissions.
        fs::create_directories(dir / "data");
        support::LogCapture log;
        Rig rig;
        c.prepare(rig, dir / "data");
        rig.script.checks.push_back(std::optional(release(c.version.c_str())));
        auto outcome = rig.service->install_and_restart(rig.app);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.page);
        // The page's text must be followed directly by the install folder and the end of the line.
        // The folder thus appears in the log only, in the part the page's error leaves out.
        EXPECT_EQ(log.count("updates: install failed: " + c.page + " (in " + dir.path() + "/data/dovrel-desktop)\n"), 1u)
            << log.text();
    }
}

TEST(UpdateService, QuitInstallsAWaitingUpdateOnceAndExitsZero) {
    support::LogCapture log;
    Rig rig;
    // `updates::quit` gets only the app, so it finds the service through the app's managed state.
    // Without this line it would exit without installing.
    rig.app.state().manage(rig.service);
    rig.script.checks.push_back(std::optional(release("0.2.0")));
    ASSERT_TRUE(*rig.service->check(rig.app));
    rig.shown.clear();
    // The install fails on purpose: quitting must log the failure and still end with exit code 0,
    // not keep the app open.
    rig.script.installs.push_back(common::unexpected("read-only"));
    updates::quit(rig.app);
    EXPECT_EQ(rig.app.exit_code, 0);
    EXPECT_EQ(log.count("updates: installing 0.2.0 at quit"), 1u);
    EXPECT_EQ(log.count("updates: install at quit failed: read-only"), 1u);
    EXPECT_TRUE(rig.shown.empty());  // no phase at quit

    // The menu and the tray both deliver "quit": a second one installs nothing, even with a new download.
    rig.script.checks.push_back(std::optional(release("0.3.0")));
    ASSERT_TRUE(*rig.service->check(rig.app));
    // Cleared so that the 0 checked below can only come from the second quit.
    rig.app.exit_code.reset();
    updates::quit(rig.app);
    EXPECT_EQ(rig.app.exit_code, 0);
    // The shorter text matches an install of any version. A total of one, from the first quit,
    // shows that 0.3.0 was not installed although it was waiting.
    EXPECT_EQ(log.count("updates: installing"), 1u);
    EXPECT_EQ(rig.restarts, 0);

    testing::FakeApp bare;  // no service registered
    updates::quit(bare);
    EXPECT_EQ(bare.exit_code, 0);
}

TEST(UpdateLoop, ChecksWhenDue) {
    const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    struct Case {
        // Stored as a signed distance from t0: negative is in the past, and positive is a last
        // check that lies in the future.
        std::optional<std::chrono::system_clock::duration> last;  // relative to t0; none: never checked
        bool due;
    };
    // The limit is 86,400 s and counts as due when reached exactly. The row at 86,399.9 s guards
    // against rounding up to whole seconds. A last check in the future is due at once, otherwise a
    // clock set back would silence the checks until it caught up.
    const Case cases[] = {
        {std::nullopt, true},
        {-86'400s, true},
        {-86'399s - 900ms, false},  // 86,399.9 s is not a whole day
        {-3'600s, false},
        {+1s, true},  // the clock went back
        {-2 * 86'400s, true},
    };
    for (const auto& c : cases) {
        std::optional<std::chrono::system_clock::time_point> last;
        if (c.last) last = t0 + *c.last;
        EXPECT_EQ(updates::check_due(last, t0), c.due) << (c.last ? c.last->count() : -1);
    }
}

TEST(UpdateLoop, ChecksAtStartThenDailyAfterSuccessAndHourlyAfterFailure) {
    Rig rig;
    updates::Updates::start(rig.service, rig.app);
    // The first turn runs at once on the runtime.
    for (int i = 0; i < 4000 && rig.scheduled == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(rig.next_turn);
    EXPECT_EQ(rig.calls().size(), 1u);
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::seconds>{3600s}));

    // Moves the clock, runs the waiting turn and returns the total number of updater calls so far.
    // The job is moved out first because running it stores the next one in `next_turn`, which
    // would otherwise replace the function while it runs. All releases are absent here, so each
    // call is a "check".
    auto turn = [&](std::chrono::seconds later) {
        rig.now += later;
        auto job = std::move(rig.next_turn);
        job();
        return rig.calls().size();
    };
    // Up to date: nothing for 23 hours, the 24th hour checks.
    for (int h = 1; h < 24; ++h) EXPECT_EQ(turn(3600s), 1u) << h;
    // 24 turns of 3,600 s make 86,400 s since the first check, exactly the limit, so the total
    // rises to two.
    EXPECT_EQ(turn(3600s), 2u);
    // A failed check: the next hour checks again.
    rig.script.checks.push_back(common::unexpected("down"));
    // A full day is added here and none in the turn, so the check is due at once and takes the
    // queued error.
    rig.now += 86'400s;
    EXPECT_EQ(turn(0s), 3u);
    // Only an hour has passed, yet it checks again: a failed check does not start a new day of
    // waiting. This one finds the queue empty and succeeds, so it does count as the last check for
    // the clock changes below.
    EXPECT_EQ(turn(3600s), 4u);
    // The clock set back by a day: the next tick checks.
    EXPECT_EQ(turn(-86'400s), 5u);
    // Moved forward by two days: the next tick checks.
    EXPECT_EQ(turn(2 * 86'400s), 6u);
    // The sleep is an hour after success and failure alike. The daily rhythm comes from testing at
    // each tick whether a check is due, not from a longer sleep, which is how a changed clock is
    // noticed within one tick.
    for (auto s : rig.sleeps) EXPECT_EQ(s, 3600s);
}

}  // namespace
