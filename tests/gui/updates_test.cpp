// A self-update from end to end, as a user gets it: the app built with a throw-away update key and packed
// by scripts/package, installed per user from its tarball and started by the stable path. It finds 0.2.0
// at a loopback HTTPS service, shows the phases to its page, installs on the page's request and replaces
// itself with the new version (the same process, a second start line); then 0.2.0 is installed from its
// tarball again while the app runs, and a window opened after that still has its page object; with 0.3.0
// downloaded, quitting installs that one and ends with 0.
//
// The app keeps the system's trust store. It runs in a private mount namespace in which that store is
// the test certificate alone, so nothing but the loopback service is trusted and the program is the one
// a user gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/config.h"
#include "gui/rig.h"
#include "support/desktop_bus.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/spawn.h"
#include "support/temp_env.h"
#include "support/update_signing.h"

using namespace gui;
namespace desktop = support::desktop;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const LATEST = "/api/v1/desktop/latest.json";
const char* const SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt";
const std::string BUS = common::config::IDENTIFIER;
const std::string PATH = "/be/dovrel/desktop";

// The page reports the update status it finds and every update event, naming which script it runs.
const char* const OBSERVE = R"(
window.addEventListener('dovrel-desktop:update', function (e) {
  report({ kind: 'update', page: 'observe', state: e.detail.state, version: e.detail.version });
});
dovrelDesktop.update().then(function (s) { report({ kind: 'status', state: s.state, current: s.current }); });
)";

// The page that asks for the update at once. Its reports may reach the site in another order than they
// were sent (each is a request of its own): they carry the order of the events.
const char* const INSTALL = R"(
var seen = 0;
window.addEventListener('dovrel-desktop:update', function (e) {
  report({ kind: 'update', page: 'install', seq: ++seen, state: e.detail.state, version: e.detail.version });
});
report({ kind: 'asking' });
dovrelDesktop.installUpdate().then(
  function () { report({ kind: 'installed', ok: true }); },
  function (e) { report({ kind: 'installed', ok: false, error: String(e && e.message || e) }); });
)";

// A page call from a window opened after a reinstall: its web process needs the extension of the tree the
// app started from.
const char* const CALL = R"(
Promise.resolve().then(function () { return dovrelDesktop.update(); }).then(
  function (s) { report({ kind: 'call', current: s.current }); },
  function (e) { report({ kind: 'call', error: String(e && e.message || e) }); });
)";

json release(const support::FakeService& service, const std::string& version, const std::string& signature) {
    return {{"version", version},
            {"platforms",
             {{"linux-x86_64-tar",
               {{"url", service.base_url() + "/releases/dovrel-desktop-" + version + ".tar.gz"}, {"signature", signature}}}}}};
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(SelfUpdate, FromTheTarballToARestartAndAnInstallAtQuit) {
    auto unshare = support::run({"unshare", "--mount", "true"});
    if (unshare.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << unshare.err;

    // The release of this tree with a throw-away key, built into a folder of its own with the app alone
    // (every object but the key's is the main build's, so a compiler cache makes this cheap).
    support::UpdateSigner signer;
    support::TempDir work;
    auto build_env = support::Process::current_environment();
    build_env["DOVREL_BUILD_DIR"] = std::string(DOVREL_BINARY_DIR) + "/update-test-build";
    build_env["DOVREL_CMAKE_ARGS"] =
        build_env["DOVREL_CMAKE_ARGS"] + " -DDOVREL_BUILD_TESTS=OFF -DDOVREL_UPDATE_PUBKEY=" + signer.key();
    auto packaged = support::run(
        {std::string(DOVREL_SOURCE_DIR) + "/scripts/package", "-s", signer.secret_key_file(), "-o", work / "out"}, build_env);
    ASSERT_EQ(packaged.exit_code, 0) << packaged.out << packaged.err;
    const std::string tarball = work / "out/dovrel-desktop-0.1.0-linux-x86_64.tar.gz";
    const std::string signature = support::read_file(tarball + ".minisig");
    EXPECT_NE(signature.find("\tversion:0.1.0"), std::string::npos) << signature;

    // Installed per user from the tarball, as the README tells.
    Env env;
    fs::create_directories(work / "unpacked");
    ASSERT_EQ(support::run({"tar", "-xzf", tarball, "-C", work / "unpacked"}).exit_code, 0);
    // Its program and extension are stripped: no symbol table, no debug sections.
    for (const char* binary : {"bin/dovrel-desktop", "lib/dovrel-desktop/webext/libdovrel_webext.so"}) {
        const auto sections = support::run({"readelf", "-S", "-W", work / "unpacked/" + binary});
        ASSERT_EQ(sections.exit_code, 0) << binary << ": " << sections.err;
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << binary;
        EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << binary;
    }
    auto installed = support::run({work / "unpacked/install"}, app_environment(env.home.path()));
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const std::string root = env.home / ".local/share/dovrel-desktop";
    const std::string launcher = root + "/current/bin/dovrel-desktop";
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.1.0");
    const std::string entry = support::read_file(env.home / ".local/share/applications/be.dovrel.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + launcher + "\" %u\n"), std::string::npos) << entry;

    // 0.2.0 and 0.3.0: the same tree under another version, signed for it.
    auto repack = [&](const std::string& version) {
        const std::string tree = work / ("tree-" + version);
        fs::copy(work / "unpacked", tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        support::write_file(tree + "/share/dovrel-desktop/version", version + "\n");
        const std::string package = support::tar_gz_of(tree);
        return std::make_pair(package, signer.signature(package, "timestamp:1\tversion:" + version));
    };
    const auto [package2, signature2] = repack("0.2.0");
    const auto [package3, signature3] = repack("0.3.0");

    support::FakeService service(support::FakeService::Options{true});
    service.set_fallback(support::FakeReply{404, R"({"detail":"Not found."})"});
    service.enqueue("GET", LATEST, support::FakeReply{204, ""});  // the check at start: nothing newer
    service.enqueue("GET", LATEST, support::FakeReply::json(200, release(service, "0.2.0", signature2).dump()));
    service.set_default("GET", LATEST, support::FakeReply::json(200, release(service, "0.3.0", signature3).dump()));
    service.set_default("GET", "/releases/dovrel-desktop-0.2.0.tar.gz", support::FakeReply{200, package2});
    service.set_default("GET", "/releases/dovrel-desktop-0.3.0.tar.gz", support::FakeReply{200, package3});
    ASSERT_TRUE(support::write_file(work / "store.pem", service.certificate_pem()));

    env.site.start(OBSERVE);
    auto app = launch_command(
        env.home.path(),
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
         work / "store.pem", SYSTEM_STORE, launcher},
        {{"DOVREL_SITE_URL", env.site.url()}, {"DOVREL_API_URL", service.base_url()}});
    ASSERT_TRUE(app->wait_output("updates: up to date", 30s)) << app->output();
    auto status = env.site.wait_for("status", 30s);
    ASSERT_TRUE(status) << app->output();
    EXPECT_EQ((*status)["current"], "0.1.0");
    // Started by the stable path, the app names that path in its start-at-login entry too.
    const std::string autostart = support::read_file(env.home / ".config/autostart/be.dovrel.desktop.desktop");
    EXPECT_NE(autostart.find("\nExec=\"" + launcher + "\" --autostart\n"), std::string::npos) << autostart;

    // The page asks for the update: a whole check first, then the install and the restart.
    env.site.set_script(INSTALL);
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "reload"));
    ASSERT_TRUE(env.site.wait_for("asking", 30s)) << app->output();
    env.site.set_script(OBSERVE);  // what the restarted app loads
    // The asking page sees the phases of its request; "installing" reaches it unless the restart is faster.
    std::vector<std::pair<int, std::string>> seen;
    auto phase = [&](std::chrono::milliseconds timeout) {
        auto event = env.site.wait_for("update", timeout);
        if (!event || (*event)["page"] != "install") return;
        seen.emplace_back((*event)["seq"].get<int>(),
                          (*event)["state"].get<std::string>() +
                              ((*event)["version"].is_string() ? " " + (*event)["version"].get<std::string>() : ""));
    };
    for (int i = 0; i < 3; ++i) phase(60s);
    phase(15s);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> phases;
    for (const auto& [order, text] : seen) phases.push_back(text);
    if (phases.size() == 4) {
        EXPECT_EQ(phases.back(), "installing 0.2.0");
        phases.pop_back();
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "downloading 0.2.0", "ready 0.2.0"})) << app->output();

    ASSERT_TRUE(x11::wait_until([&] { return count(app->output(), "dovrel-desktop 0.1.0 loading") == 2; }, 60s))
        << app->output();
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.2.0");
    EXPECT_TRUE(fs::exists(root + "/versions/0.1.0"));  // the previous version stays
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(x11::wait_until([&] { return desktop::name_owner_pid(BUS) == static_cast<unsigned>(app->pid()); }))
        << app->output();
    // A line goes to the output before the log file.
    const std::string log_file = env.home / ".local/state/Dovrel/dovrel.log";
    EXPECT_TRUE(support::eventually_equals(
        [&] { return count(support::read_file(log_file), "dovrel-desktop 0.1.0 loading"); }, 2u));
    EXPECT_NE(support::read_file(log_file).find("updates: installing 0.2.0 and restarting"), std::string::npos);

    // The restarted app finds 0.3.0.
    ASSERT_TRUE(app->wait_output("updates: 0.3.0 downloaded and verified, installs at quit", 60s)) << app->output();

    // The user installs 0.2.0 from its tarball again while it runs: a window opened afterwards still gets
    // its page object.
    auto reinstalled = support::run({work / "tree-0.2.0/install"}, app_environment(env.home.path()));
    ASSERT_EQ(reinstalled.exit_code, 0) << reinstalled.err;
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.2.0~2");
    env.site.set_script(CALL);
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "new_window"));
    auto call = env.site.wait_for("call", 30s);
    ASSERT_TRUE(call) << app->output();
    EXPECT_EQ((*call)["current"], (*status)["current"]) << call->dump();

    // Quitting installs 0.3.0 and ends with 0; the tree the app started from goes.
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "quit"));
    EXPECT_EQ(app->wait_exit(30s), 0) << app->output();
    EXPECT_NE(app->output().find("updates: installing 0.3.0 at quit"), std::string::npos);
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/0.3.0");
    EXPECT_FALSE(fs::exists(root + "/versions/0.2.0"));
    EXPECT_EQ(support::read_file(root + "/current/share/dovrel-desktop/version"), "0.3.0\n");
}

}  // namespace
