// The Debian package on this machine: made by CPack from this build, installed with apt-get, the installed
// program started against a loopback site on the test session's display, its deep-link scheme registered,
// and the package purged again with no file of it left. It changes the machine's packages, so it runs only
// as root, only where the package is not installed already, one run per machine at a time, and the
// tear-down purges the package whatever happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/config.h"
#include "common/json.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/spawn.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PACKAGE = "dovrel-desktop";
const std::string PROGRAM = "/usr/bin/dovrel-desktop";

// The site's page reports what it finds of the page object.
const char* const PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Site</title></head><body><script>
var d = window.dovrelDesktop;
fetch('/report', { method: 'POST', body: JSON.stringify({ desktop: typeof d, platform: d && d.platform,
  version: d && d.version }) });
</script></body></html>)";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                        const std::map<std::string, std::string>& more) {
    for (const auto& [k, v] : more) env[k] = v;
    return env;
}

bool installed() {
    auto r = support::run({"dpkg-query", "-W", "-f=${Status}", PACKAGE});
    return r.exit_code == 0 && r.out.find("not-installed") == std::string::npos;
}

class DebianPackage : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
        if (!common::config::update_key().empty())
            GTEST_SKIP() << "this build has an update key: a Debian package is made only from a build without one";
        // Other builds on this machine run this test too: one at a time.
        lock_ = open("/tmp/dovrel-deb-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
        if (installed()) GTEST_SKIP() << PACKAGE << " is installed on this machine: the test would remove it";
    }
    void TearDown() override {
        if (ours_) {
            auto purged = apt({"purge", "-y", PACKAGE});
            if (purged.exit_code != 0) support::run({"dpkg", "--purge", PACKAGE});
            EXPECT_FALSE(installed()) << purged.out << purged.err;
        }
        if (lock_ >= 0) close(lock_);
    }

    support::RunResult apt(std::vector<std::string> args) const {
        args.insert(args.begin(), {"apt-get", "-o", "DPkg::Lock::Timeout=300"});
        return support::run(args, with(support::Process::current_environment(), {{"DEBIAN_FRONTEND", "noninteractive"}}));
    }

    int lock_ = -1;
    bool ours_ = false;  // installed by this test: purged in the tear-down
};

TEST_F(DebianPackage, InstallsRunsRegistersItsSchemeAndPurgesWithoutATrace) {
    support::TempDir dir;

    // Made from this build (or taken from DOVREL_DEB).
    std::string deb = getenv("DOVREL_DEB") ? getenv("DOVREL_DEB") : "";
    if (deb.empty()) {
        auto made = support::run({"cpack", "-G", "DEB", "--config", std::string(DOVREL_BINARY_DIR) + "/CPackConfig.cmake",
                                  "-B", dir / "deb"});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        for (const auto& entry : fs::directory_iterator(dir / "deb"))
            if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_EQ(fs::path(deb).filename(), PACKAGE + "_" + DOVREL_VERSION + "_amd64.deb");
    // lintian, at every level, finds no error and, from a hardened build, no hardening flag missing.
    auto lint = support::run({"lintian", "-I", "--pedantic", "--tag-display-limit", "0", deb});
    ASSERT_TRUE(lint.exit_code == 0 || lint.exit_code == 1) << lint.out << lint.err;  // 2: it could not run
    for (const auto& line : lines(lint.out)) {
        EXPECT_FALSE(line.starts_with("E: ")) << line;
        if (DOVREL_HARDENED) {
            EXPECT_EQ(line.find(": hardening-"), std::string::npos) << line;
        }
    }
    auto fields = support::run({"dpkg-deb", "-f", deb, "Depends", "Recommends", "Suggests"});
    ASSERT_EQ(fields.exit_code, 0) << fields.err;
    EXPECT_NE(fields.out.find("libwebkit2gtk-4.1-0"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libpcsclite1"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Recommends: pcscd, cups-client"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Suggests: gnome-shell-extension-appindicator\n"), std::string::npos) << fields.out;

    // Everything it needs is on this machine already: apt would install this package alone, so nothing is
    // downloaded.
    const std::string path = fs::absolute(deb).string();
    auto plan = apt({"install", "-s", "--no-install-recommends", path});
    ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
    for (const auto& line : lines(plan.out))
        ASSERT_FALSE(line.starts_with("Inst ") && !line.starts_with("Inst " + PACKAGE + " ")) << plan.out;
    ours_ = true;
    auto added = apt({"install", "-y", "--no-install-recommends", path});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    auto listed = support::run({"dpkg", "-L", PACKAGE});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto files = lines(listed.out);
    const std::set<std::string> have(files.begin(), files.end());
    for (const std::string& file :
         {PROGRAM, std::string("/usr/lib/dovrel-desktop/webext/libdovrel_webext.so"),
          std::string("/usr/share/applications/be.dovrel.desktop.desktop"),
          std::string("/usr/share/icons/hicolor/256x256/apps/be.dovrel.desktop.png"),
          std::string("/usr/share/icons/hicolor/symbolic/apps/dovrel-tray-symbolic.svg"),
          std::string("/usr/lib/udev/rules.d/70-dovrel-usb-printers.rules"),
          std::string("/usr/share/doc/dovrel-desktop/copyright")}) {
        EXPECT_TRUE(have.count(file)) << file << " is not in the package:\n" << listed.out;
    }

    // The deep-link scheme is registered for the desktop entry.
    const auto desktop_env = with(support::Process::current_environment(),
                                  {{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir / "config"}, {"XDG_DATA_HOME", dir / "data"}});
    auto handler = support::run({"xdg-mime", "query", "default", "x-scheme-handler/be.dovrel.desktop"}, desktop_env);
    EXPECT_EQ(handler.out, "be.dovrel.desktop.desktop\n") << handler.err;

    {
        // The installed program against a loopback site, on a session bus of its own (the app is single
        // instance per bus); the page object is there only when the program found its web-process extension.
        support::FakeService site;
        site.set_default("GET", "/", support::FakeReply{200, PAGE, {{"Content-Type", "text/html"}}});
        site.set_fallback(support::FakeReply{204});
        // The bus gets the private home too: what it starts for the app (the accessibility bus) would
        // otherwise put its socket where the test session's own is, and take that away when it ends.
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        const auto home_env = with(support::Process::current_environment(),
                                   {{"HOME", dir / "home"},
                                    {"XDG_CONFIG_HOME", dir / "home/.config"},
                                    {"XDG_DATA_HOME", dir / "home/.local/share"},
                                    {"XDG_STATE_HOME", dir / "home/.local/state"},
                                    {"XDG_CACHE_HOME", dir / "home/.cache"},
                                    {"XDG_RUNTIME_DIR", dir / "runtime"}});
        support::Process bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, home_env,
                             dir.path());
        ASSERT_TRUE(bus.wait_output("\n")) << bus.output();
        const std::string address = lines(bus.output()).at(0);
        auto env = with(home_env, {{"DBUS_SESSION_BUS_ADDRESS", address},
                                   {"PCSCLITE_CSOCK_NAME", dir / "no-pcscd"},
                                   {"DOVREL_SITE_URL", site.base_url() + "/"},
                                   {"DOVREL_API_URL", site.base_url()}});
        support::Process app({PROGRAM}, env, dir.path());
        std::optional<common::json::Json> report;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; !report && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            for (const auto& r : site.requests())
                if (r.path == "/report") report = common::json::parse_strict(r.body).value_or(nullptr);
        }
        ASSERT_TRUE(report) << app.output();
        EXPECT_EQ(*report, (common::json::Json{{"desktop", "object"}, {"platform", "linux"}, {"version", DOVREL_VERSION}}));
    }

    // Purged: no file of the list is left, and no folder of its own (a folder that is still there belongs
    // to another package or holds what others put there).
    auto purged = apt({"purge", "-y", PACKAGE});
    ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
    ours_ = false;
    EXPECT_FALSE(installed());
    for (const auto& path : files) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (!fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            ADD_FAILURE() << path << " is left";
        } else if (fs::is_empty(path, ec)) {
            EXPECT_EQ(support::run({"dpkg", "-S", path}).exit_code, 0) << path << " is left";
        }
    }
    auto after = support::run({"xdg-mime", "query", "default", "x-scheme-handler/be.dovrel.desktop"}, desktop_env);
    EXPECT_EQ(after.out, "");
}

}  // namespace
