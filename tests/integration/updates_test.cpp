// The updater against a loopback HTTPS service whose throw-away certificate only these tests trust:
// the endpoint's answers, signed and badly signed packages, a stalled server, an oversized package, an
// install killed in the middle of its unpacking or at any step, and a disk that fills up.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "support/fake_service.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/syscall_trace.h"
#include "support/temp_env.h"
#include "support/update_signing.h"
#include "updates/install.h"
#include "updates/updater.h"
#include "updates/updates.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const LATEST = "/api/v1/desktop/latest.json";
const char* const PACKAGE = "/releases/dovrel-desktop-0.2.0.tar.gz";

// A release tree with its program, packed with `tar`.
std::string release_tree(const support::TempDir& dir, const std::string& text) {
    fs::create_directories(dir / "tree/bin");
    support::write_file(dir / "tree/bin/dovrel-desktop", text);
    fs::permissions(dir / "tree/bin/dovrel-desktop", fs::perms::owner_all);
    return support::tar_gz_of(dir / "tree");
}

// build/tests/update_install: the updater's install of `package_file` as a program of its own.
std::vector<std::string> install_command(const std::string& root, const std::string& version, const std::string& package_file) {
    return {std::string(DOVREL_BINARY_DIR) + "/tests/update_install", root, version, package_file};
}

std::vector<std::string> versions(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root + "/versions")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct Rig {
    support::FakeService service{support::FakeService::Options{true}};
    support::TempDir dir;
    support::UpdateSigner signer;
    testing::FakeApp app;
    std::vector<std::string> phases;
    std::mutex mutex;
    updates::UpdaterSettings settings;
    std::shared_ptr<updates::Updates> updates;

    Rig() {
        support::write_file(dir / "ca.pem", service.certificate_pem());
        settings.key = signer.key();
        settings.current = "0.1.0";
        settings.install_root = dir / "dovrel-desktop";
        settings.test_ca_file = dir / "ca.pem";
        settings.low_speed_time = 2s;
        fs::create_directories(settings.install_root + "/versions/0.1.0/bin");
        fs::create_directory_symlink("versions/0.1.0", settings.install_root + "/current");
    }
    void make(std::string base) {
        updates::Options o;
        o.key = signer.key();
        o.outlets.pages = [this](shell::App&, const updates::Status& s) {
            std::lock_guard lock(mutex);
            phases.push_back(std::string(updates::word(s.state)) + (s.version ? " " + *s.version : ""));
        };
        o.make_updater = [this](const std::string& endpoint) { return updates::self_updater(endpoint, settings); };
        o.restart = [] { return common::Status{}; };
        updates = updates::Updates::create(base, std::move(o));
    }
    void announce(const std::string& version, const std::string& signature) {
        service.enqueue("GET", LATEST,
                        support::FakeReply::json(200, nlohmann::json{{"version", version},
                                                                     {"platforms",
                                                                      {{"linux-x86_64-tar",
                                                                        {{"url", service.base_url() + PACKAGE},
                                                                         {"signature", signature}}}}}}
                                                          .dump()));
    }
    std::string current() const { return fs::read_symlink(settings.install_root + "/current").string(); }
    std::string outcome() {
        auto checked = updates->check(app);
        return checked ? (*checked ? "true" : "false") : checked.error();
    }
};

TEST(Updater, EndpointAnswers) {
    struct Case {
        int status;
        std::string result;
        std::vector<std::string> phases;
    };
    const Case cases[] = {
        {204, "false", {"checking", "idle"}},
        {404, "Could not fetch a valid release JSON from the remote", {"checking", "failed"}},
        {500, "Could not fetch a valid release JSON from the remote", {"checking", "failed"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.make(rig.service.base_url());
        rig.service.enqueue("GET", LATEST, support::FakeReply{c.status, ""});
        EXPECT_EQ(rig.outcome(), c.result) << c.status;
        EXPECT_EQ(rig.phases, c.phases) << c.status;
        auto requests = rig.service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Accept").value_or(""), "application/json");
        EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "dovrel-desktop-updater/0.1.0");
    }
    // The same version, or an older one, is no update.
    Rig same;
    same.make(same.service.base_url());
    same.announce("v0.1.0", "unused");
    EXPECT_EQ(same.outcome(), "false");
}

TEST(Updater, RefusesAnEndpointWithoutTls) {
    Rig rig;
    rig.make("http://127.0.0.1:9");
    EXPECT_EQ(rig.outcome(), "The configured updater endpoint must use a secure protocol like `https`.");

    // A server whose certificate nobody trusts fails the check (the test CA is not given).
    Rig untrusted;
    untrusted.settings.test_ca_file.clear();
    untrusted.make(untrusted.service.base_url());
    untrusted.service.enqueue("GET", LATEST, support::FakeReply{204, ""});
    auto outcome = untrusted.outcome();
    EXPECT_NE(outcome, "false");
    EXPECT_TRUE(untrusted.service.requests().empty());
}

TEST(Updater, DownloadsVerifiesAndInstallsANewerSignedRelease) {
    support::LogCapture log;
    Rig rig;
    rig.make(rig.service.base_url());
    const std::string package = release_tree(rig.dir, "#!/bin/sh\necho 0.2.0\n");
    rig.announce("0.2.0", rig.signer.signature(package, "timestamp:1\tversion:0.2.0"));
    rig.service.enqueue("GET", PACKAGE, support::FakeReply{200, package});
    EXPECT_EQ(rig.outcome(), "true");
    EXPECT_EQ(rig.phases, (std::vector<std::string>{"checking", "downloading 0.2.0", "ready 0.2.0"}));
    EXPECT_EQ(rig.service.requests().at(1).header("Accept").value_or(""), "application/octet-stream");
    EXPECT_EQ(rig.current(), "versions/0.1.0");  // nothing installed before quit or a request

    rig.app.state().manage(rig.updates);
    updates::quit(rig.app);
    EXPECT_EQ(rig.app.exit_code, 0);
    EXPECT_EQ(rig.current(), "versions/0.2.0");
    EXPECT_EQ(support::read_file(rig.settings.install_root + "/current/bin/dovrel-desktop"), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_TRUE(fs::exists(rig.settings.install_root + "/versions/0.1.0"));
    EXPECT_TRUE(log.wait_for("updates: installing 0.2.0 at quit", 20s));
}

TEST(Updater, RefusesBadSignaturesAndOversizedPackages) {
    struct Case {
        const char* name;
        std::function<std::string(Rig&, const std::string& package)> signature;
        std::size_t limit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"signed by another key", [](Rig&, const std::string& p) { return support::UpdateSigner().signature(p, "version:0.2.0"); },
         std::size_t(1) << 20, "the signature was made with another key than the update key"},
        {"signed for another version", [](Rig& r, const std::string& p) { return r.signer.signature(p, "version:0.3.0"); },
         std::size_t(1) << 20,
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"oversized", [](Rig& r, const std::string& p) { return r.signer.signature(p, "version:0.2.0"); }, 100,
         "the package is larger than the limit of 100 bytes"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.settings.max_package = c.limit;
        rig.make(rig.service.base_url());
        const std::string package = release_tree(rig.dir, std::string(4096, 'x'));
        rig.announce("0.2.0", c.signature(rig, package));
        rig.service.enqueue("GET", PACKAGE, support::FakeReply{200, package});
        EXPECT_EQ(rig.outcome(), c.error) << c.name;
        EXPECT_EQ(rig.phases, (std::vector<std::string>{"checking", "downloading 0.2.0", "failed"})) << c.name;
        EXPECT_EQ(rig.updates->status().version, std::nullopt);
    }
    Rig missing;
    missing.make(missing.service.base_url());
    missing.announce("0.2.0", "x");
    missing.service.enqueue("GET", PACKAGE, support::FakeReply{404, ""});
    EXPECT_EQ(missing.outcome(), "Download request failed with status: 404");
}

TEST(Updater, AStalledServerTimesOutAndReleasesTheCheck) {
    Rig rig;
    rig.make(rig.service.base_url());
    support::FakeReply stalled{204, ""};
    stalled.gate = "stalled";  // answered only after the check has given up
    rig.service.enqueue("GET", LATEST, stalled);
    auto first = rig.outcome();
    rig.service.release("stalled");
    EXPECT_NE(first.find("Operation too slow"), std::string::npos) << first;
    rig.service.enqueue("GET", LATEST, support::FakeReply{204, ""});
    EXPECT_EQ(rig.outcome(), "false");  // the lock was released: the next check runs
}

// A server that sends a byte now and then, above the low-speed limit, is given up at the whole-request
// bound, for the release record and for the package alike; the check lock is released.
TEST(Updater, ATricklingServerIsGivenUpAtTheWholeRequestBound) {
    for (const bool package : {false, true}) {
        SCOPED_TRACE(package ? "package" : "release record");
        Rig rig;
        // 20 bytes a second over a limit of 1: the low-speed limit never ends these transfers.
        rig.settings.low_speed_bytes = 1;
        rig.settings.low_speed_time = 1s;
        rig.settings.release_timeout = 1s;
        rig.settings.package_timeout = 1s;
        rig.make(rig.service.base_url());
        const std::string tree = release_tree(rig.dir, "#!/bin/sh\n");
        if (package) {
            rig.announce("0.2.0", rig.signer.signature(tree, "version:0.2.0"));
            support::FakeReply trickled{200, tree};
            trickled.trickle = 50ms;
            rig.service.enqueue("GET", PACKAGE, trickled);
        } else {
            // A whole record would announce nothing newer.
            auto record = nlohmann::json{{"version", "0.1.0"}, {"url", rig.service.base_url() + PACKAGE},
                                         {"signature", "s"}}.dump();
            auto trickled = support::FakeReply::json(200, record + std::string(200, ' '));
            trickled.trickle = 50ms;
            rig.service.enqueue("GET", LATEST, trickled);
        }
        const auto first = rig.outcome();
        EXPECT_NE(first.find("timed out"), std::string::npos) << first;
        EXPECT_EQ(rig.phases.back(), "failed");
        rig.service.enqueue("GET", LATEST, support::FakeReply{204, ""});
        EXPECT_EQ(rig.outcome(), "false");  // the lock was released: the next check runs
    }
}

TEST(Updater, AnInstallKilledWhileUnpackingLeavesCurrentAndTheNextSucceeds) {
    Rig rig;
    for (int i = 0; i < 400; ++i) {
        fs::create_directories(rig.dir / fmt::format("tree/share/d{}", i / 100));
        support::write_file(rig.dir / fmt::format("tree/share/d{}/f{}", i / 100, i), std::string(256, 'a' + i % 26));
    }
    const std::string package = release_tree(rig.dir, "#!/bin/sh\n");
    support::write_file(rig.dir / "package.tar.gz", package);
    const std::string partial = rig.settings.install_root + "/versions/0.2.0.partial";

    // Killed as it syncs its 200th file (strace's fault injection), halfway through the unpacking.
    auto killed = support::run_killed_at({"fsync", 200}, install_command(rig.settings.install_root, "0.2.0", rig.dir / "package.tar.gz"));
    ASSERT_EQ(killed.signal, SIGKILL) << "the install ended before it was killed";
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_EQ(rig.current(), "versions/0.1.0");
    EXPECT_FALSE(fs::exists(rig.settings.install_root + "/versions/0.2.0"));

    auto again = updates::install::install_package(rig.settings.install_root, "0.2.0", package);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(rig.current(), "versions/0.2.0");
    EXPECT_FALSE(fs::exists(partial));
}

TEST(Updater, AnInstallSyncsItsWholeTreeBeforeItRenamesIt) {
    support::TempDir dir;
    const std::string root = dir / "dovrel-desktop";
    fs::create_directories(dir / "tree/lib/dovrel-desktop/webext");
    support::write_file(dir / "tree/lib/dovrel-desktop/webext/libdovrel_webext.so", std::string(100000, 'x'));
    support::write_file(dir / "tree/version", "0.2.0\n");
    const std::string package = release_tree(dir, "#!/bin/sh\n");
    ASSERT_TRUE(updates::install::install_package(root, "0.1.0", package));  // so that `current` is swapped
    support::write_file(dir / "package.tar.gz", package);
    const auto calls = support::file_calls(install_command(root, "0.2.0", dir / "package.tar.gz"));
    EXPECT_EQ(support::unsynced_steps(calls, root, "0.2.0"), std::vector<std::string>{}) << testing::PrintToString(calls.lines);
    // The top, bin, lib, lib/dovrel-desktop, lib/dovrel-desktop/webext and the three files.
    EXPECT_GE(calls.made.size(), 8u);
}

TEST(Updater, ReinstallingTheCurrentVersionKilledAtAnyStepLeavesAProgramThatStarts) {
    support::TempDir dir;
    const std::string root = dir / "dovrel-desktop";
    const std::string old_package = release_tree(dir, "#!/bin/sh\necho old\n");
    const std::string new_package = release_tree(dir, "#!/bin/sh\necho new\n");
    support::write_file(dir / "new.tar.gz", new_package);
    const auto command = install_command(root, "0.2.0", dir / "new.tar.gz");
    auto installed_old = [&] {
        fs::remove_all(root);
        auto installed = updates::install::install_package(root, "0.2.0", old_package);
        return installed && fs::read_symlink(root + "/current") == "versions/0.2.0";
    };
    const std::string program = root + "/current/bin/dovrel-desktop";

    // The tree is renamed in and `current` swapped by plain renames: the install makes no renameat2 call, so
    // a file system that cannot exchange two names or refuses a rename's flags (a network home folder)
    // changes nothing.
    ASSERT_TRUE(installed_old());
    const auto calls = support::file_calls(command);
    EXPECT_EQ(support::run({program}).out, "new\n");
    EXPECT_FALSE(calls.renames.empty());
    std::vector<std::string> renameat2;
    std::copy_if(calls.lines.begin(), calls.lines.end(), std::back_inserter(renameat2),
                 [](const std::string& line) { return line.rfind("renameat2(", 0) == 0; });
    EXPECT_EQ(renameat2, std::vector<std::string>{});

    // Every rename, removal and link the reinstall makes, found from a run to its end; then one run killed
    // on entering each of them in turn (strace's fault injection), after which the program must start.
    ASSERT_TRUE(installed_old());
    const auto points = support::entry_changes(command);
    ASSERT_FALSE(points.empty());
    for (const auto& point : points) {
        const std::string at = point.call + " #" + std::to_string(point.nth);
        ASSERT_TRUE(installed_old()) << at;
        auto killed = support::run_killed_at(point, command);
        EXPECT_EQ(killed.signal, SIGKILL) << at << ": the install ended before it was killed";
        auto started = support::run({program});
        EXPECT_TRUE(started.out == "old\n" || started.out == "new\n") << "killed at " << at << ", the program gives "
                                                                       << started.exit_code << " " << started.err;
        auto again = updates::install::install_package(root, "0.2.0", new_package);
        ASSERT_TRUE(again) << at << ": " << again.error();
        EXPECT_EQ(support::run({program}).out, "new\n") << at;
    }
}

// A disk or quota that fills up while the package is unpacked is this machine's fault, not the package's:
// the error says what could not be written and why, and `current` stays.
TEST(Updater, AFullDiskIsReportedAsAWriteErrorAndLeavesCurrent) {
    struct Case {
        support::Failure failing;
        std::string error;
    };
    const Case cases[] = {
        {{"pwrite64", "ENOSPC"}, "./bin/dovrel-desktop could not be written: write: No space left on device"},
        {{"mkdirat", "EDQUOT"}, "./bin/ could not be written: mkdir: Disk quota exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing.call);
        Rig rig;
        support::write_file(rig.dir / "package.tar.gz", release_tree(rig.dir, "#!/bin/sh\necho 0.2.0\n"));
        auto result = support::run_failing({c.failing}, install_command(rig.settings.install_root, "0.2.0", rig.dir / "package.tar.gz"));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.error + "\n");
        EXPECT_EQ(rig.current(), "versions/0.1.0");
        EXPECT_EQ(versions(rig.settings.install_root), std::vector<std::string>{"0.1.0"});
    }
}

}  // namespace
