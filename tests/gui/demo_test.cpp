// The demo of scripts/run --demo: the rig program as the script starts it, the app against it, and what the
// script tells a person to try.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui/a11y.h"
#include "gui/rig.h"
#include "support/desktop_bus.h"
#include "support/pcscd_rig.h"
#include "support/process.h"
#include "support/temp_env.h"

using namespace gui;

namespace {

const std::string RIG = std::string(DOVREL_BINARY_DIR) + "/tests/demo_rig";

// The rig with its standard input held open (its end stops the rig), through a FIFO that this side keeps
// open for writing until the rig is gone.
struct DemoRig {
    support::TempDir dir;
    int hold = -1;
    std::unique_ptr<support::Process> process;
    std::map<std::string, std::string> values;  // NAME=value lines, and "site"

    explicit DemoRig(uint16_t port) {
        const std::string fifo = dir / "stdin";
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        process = std::make_unique<support::Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --port \"$1\" --vpcd-port \"$2\" < \"$3\"", RIG,
                                     std::to_string(port), std::to_string(support::free_reader_ports()), fifo},
            support::Process::current_environment(), dir.path());
    }
    ~DemoRig() {
        process.reset();
        if (hold >= 0) ::close(hold);
    }
    // Waits for "ready <site>" and reads what the rig printed before it.
    bool ready() {
        if (!process->wait_output("ready ", std::chrono::seconds(60))) return false;
        std::istringstream lines(process->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("ready ")) values["site"] = line.substr(6);
            else if (auto eq = line.find('='); eq != std::string::npos && line.find(' ') == std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values.count("site") && values["site"].ends_with("/");
    }
    // The app's environment as scripts/run gives it: the rig's lines but for DEMO_*, and the site.
    std::map<std::string, std::string> app_env() {
        std::map<std::string, std::string> env;
        for (const auto& [name, value] : values)
            if (name != "site" && !name.starts_with("DEMO_")) env[name] = value;
        const std::string& site = values["site"];  // "http://127.0.0.1:<port>/"
        env["DOVREL_SITE_URL"] = site;
        env["DOVREL_API_URL"] = site.substr(0, site.size() - 1);
        return env;
    }
};

// The answer lines of the page's log ("<time> <label> → <value>", "<time> <label> ✗ <error>") and its event
// lines, newest first, that hold `text`.
std::vector<std::string> lines_with(int pid, const std::string& text) {
    std::vector<std::string> found;
    for (auto& item : a11y::list_items(pid))
        if (item.find(text) != std::string::npos) found.push_back(std::move(item));
    return found;
}

// Waits until the page's log holds one more line with `text` than `before`; the newest such line, or
// none after a generous bound.
std::optional<std::string> next_line(int pid, const std::string& text, size_t before) {
    std::vector<std::string> found;
    if (!x11::wait_until([&] { return (found = lines_with(pid, text)).size() > before; }, 60s)) return std::nullopt;
    return found.front();
}

// The processes of session `sid` ("pid name" each), zombies left out.
std::vector<std::string> session_members(int sid) {
    std::vector<std::string> members;
    for (const auto& p : support::processes())
        if (p.session == sid && p.state != 'Z') members.push_back(std::to_string(p.pid) + " " + p.name);
    return members;
}

}  // namespace

TEST(Demo, PortTakenNamesTheSettingThatMovesIt) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    DemoRig rig(ntohs(addr.sin_port));
    EXPECT_EQ(rig.process->wait_exit(), 1) << rig.process->output();
    EXPECT_NE(rig.process->output().find("DOVREL_DEMO_PORT"), std::string::npos) << rig.process->output();
    ::close(taken);
}

// The revocation that the script offers reaches the app within seconds: the card is read, its post answered
// 401, and the app forgets its pairing.
TEST(Demo, RevocationHintRevokesTheComputerWithinSeconds) {
    DemoRig rig(0);
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    const std::string site = rig.values["site"];
    support::TempDir home;
    auto app = launch_app(home.path(), {}, rig.app_env());
    // The demo page pairs by itself.
    ASSERT_TRUE(app->wait_output("INFO  paired", std::chrono::seconds(60))) << app->output();

    httplib::Client control(site.substr(0, site.size() - 1));
    auto revoked = control.Post("/__fake/revoke", "", "text/plain");
    ASSERT_TRUE(revoked) << rig.process->output();
    EXPECT_EQ(revoked->status, 200) << revoked->body;
    EXPECT_TRUE(app->wait_output("this workstation was revoked in Dovrel", std::chrono::seconds(20)))
        << app->output() << rig.process->output();
}

// Every button that the demo page offers, pressed as a person presses it on a fresh machine (no Downloads
// folder of the user's, nothing in the keychain), answers with a success; saveDownload also with its
// download event. Pairing is offered once the computer was revoked, installUpdate not in a build without an
// update key.
TEST(Demo, EveryButtonThePageOffersSucceeds) {
    DemoRig rig(0);
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    const auto env = rig.app_env();
    support::TempDir home;
    auto folders = app_environment(home.path());  // what the app will use: the rig's folders over the test's
    for (const auto& [name, value] : env) folders[name] = value;
    const std::string site = folders["DOVREL_SITE_URL"];

    // A person's desktop: a browser for the site's links, which writes down what it was given, and a file
    // manager that records what it is asked to show.
    const std::string browser = home / "browser", opened = home / "opened";
    ASSERT_TRUE(support::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n"));
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folders["XDG_DATA_HOME"] + "/applications");
    ASSERT_TRUE(support::write_file(folders["XDG_DATA_HOME"] + "/applications/demo-browser.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser +
                                        " %u\nMimeType=x-scheme-handler/http;\n"));
    std::filesystem::create_directories(folders["XDG_CONFIG_HOME"]);
    ASSERT_TRUE(support::write_file(folders["XDG_CONFIG_HOME"] + "/mimeapps.list",
                                    "[Default Applications]\nx-scheme-handler/http=demo-browser.desktop\n"));
    support::desktop::Desktop desktop;

    auto app = launch_app(home.path(), {}, env);
    const int pid = app->pid();
    // The page pairs, signs in to notifications and announces its member by itself; update() comes last.
    ASSERT_TRUE(next_line(pid, "update() → ", 0)) << app->output() << rig.process->output();
    EXPECT_EQ(lines_with(pid, " ✗ "), std::vector<std::string>{}) << app->output();
    EXPECT_EQ(a11y::enabled(pid, "pairWorkstation(code)"), false);
    EXPECT_EQ(a11y::enabled(pid, "installUpdate()"), false);

    // Each button and the start of its answer's label in the log, with a text its value must hold.
    const struct {
        const char* button;
        std::string label;
        std::string value;
    } presses[] = {
        {"workstation()", "workstation()", "\"paired\":true"},
        {"workstationSignedIn('demo-access')", "workstationSignedIn('demo-access')", "null"},
        {"workstationSignedIn(null)", "workstationSignedIn(null)", "null"},
        {"notifications()", "notifications()", "\"registered\":true"},
        {"notificationsSignedOut()", "notificationsSignedOut()", "null"},
        {"notificationsSignedIn(registration)", "notificationsSignedIn(registration)", "\"registered\":true"},
        {"setNotificationNames(true)", "setNotificationNames(true)", "\"showNames\":true"},
        {"setNotificationNames(false)", "setNotificationNames(false)", "\"showNames\":false"},
        {"openWindow('/?window=2')", "openWindow('/?window=2')", "null"},
        {"openExternal(this site)", "openExternal(\"" + site + "\")", "null"},
        {"captureWindow()", "captureWindow()", "\"data:image/jpeg;base64,"},
        {"setBadge(count)", "setBadge(3)", "null"},
        {"signedOut()", "signedOut()", "null"},
        {"saveDownload('dovrel-demo.txt', bytes)", "saveDownload('dovrel-demo.txt', bytes)", "null"},
        {"showDownload(last id)", "showDownload(", "null"},
        {"offlineCache.wipe('demo-member')", "offlineCache.wipe('demo-member')", "null"},
        {"offlineCache.write(snapshot)", "offlineCache.write(snapshot)", "null"},
        {"offlineCache.read()", "offlineCache.read()", "\"id\":\"demo-member\""},
        {"offlineCache.wipe(null)", "offlineCache.wipe(null)", "null"},
        {"update()", "update()", "\"state\":\"unavailable\""},
    };
    auto press = [&](const std::string& button, const std::string& label, const std::string& value) {
        SCOPED_TRACE(button);
        const size_t answers = lines_with(pid, label).size();
        const size_t downloads = lines_with(pid, "event dovrel-desktop:download ").size();
        // Offered once the page has taken the state that offers it.
        ASSERT_TRUE(x11::wait_until([&] { return a11y::enabled(pid, button) == true; }, 30s)) << app->output();
        ASSERT_TRUE(a11y::press(pid, button));
        auto answer = next_line(pid, label, answers);
        ASSERT_TRUE(answer) << app->output();
        const auto at = answer->find(" → ");  // after the label; a failure reads " ✗ " there
        EXPECT_TRUE(at != std::string::npos && answer->find(value, at) != std::string::npos)
            << *answer << "\n" << app->output();
        if (button.starts_with("saveDownload")) {
            EXPECT_TRUE(next_line(pid, "event dovrel-desktop:download ", downloads)) << app->output();
        }
    };
    for (const auto& p : presses) press(p.button, p.label, p.value);

    // The browser got the site; the file manager showed the saved file, in the demo's own Downloads folder.
    EXPECT_TRUE(x11::wait_until([&] { return support::read_file(opened) == site + "\n"; }));
    const auto shown = desktop.wait_show_items(1);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].size(), 1u);
    const auto demo_home = std::filesystem::path(folders["XDG_CONFIG_HOME"]).parent_path().string();
    EXPECT_TRUE(shown[0][0].starts_with("file://" + demo_home + "/Downloads/dovrel-demo")) << shown[0][0];

    // Revoked, the computer can be paired again from the page.
    httplib::Client control(site.substr(0, site.size() - 1));
    auto revoked = control.Post("/__fake/revoke", "", "text/plain");
    ASSERT_TRUE(revoked);
    ASSERT_TRUE(app->wait_output("this workstation was revoked in Dovrel", std::chrono::seconds(30))) << app->output();
    press("pairWorkstation(code)", "pairWorkstation(\"DEMO-1234\")", "\"paired\":true");
    EXPECT_EQ(a11y::enabled(pid, "installUpdate()"), false);
}

// scripts/run --demo on a machine without a desktop session (xvfb-run -a scripts/run --demo): no session bus,
// so no Secret Service. The demo's launch step brings a bus and an unlocked keyring of its own, so the page's
// pairing and notifications sign-in are stored and the app calls the service with their tokens; on SIGTERM it
// stops everything it started.
TEST(Demo, WithoutASessionBusThePagePairsAndSignsIn) {
    support::TempDir dir;
    const std::string runtime = dir / "runtime";  // no user's bus in it
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    auto env = support::Process::current_environment();
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env["XDG_RUNTIME_DIR"] = runtime;
    env["HOME"] = dir.path();
    env["DOVREL_DEMO_PORT"] = "0";
    // In a session of its own, so that whatever it leaves running can be found.
    support::Process demo({"/usr/bin/setsid", std::string(DOVREL_SOURCE_DIR) + "/scripts/demo-session",
                           DOVREL_BINARY_DIR},
                          env, dir.path());
    const std::string at = "runs against the fake service at ";
    ASSERT_TRUE(demo.wait_output(at, std::chrono::seconds(90))) << demo.output();
    const std::string output = demo.output();
    EXPECT_NE(output.find("a D-Bus session of its own"), std::string::npos) << output;
    const auto from = output.find(at) + at.size();
    const std::string site = output.substr(from, output.find('/', output.find("//", from) + 2) - from);

    // Requests that carry the tokens the service gave at pairing and the page gave at sign-in.
    httplib::Client service(site);
    const bool stored = support::wait_until(
        [&] {
            auto got = service.Get("/__fake/requests");
            if (!got || got->status != 200) return false;
            std::string requests = got->body;
            std::transform(requests.begin(), requests.end(), requests.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            return requests.find("x-workstation-token: demo-workstation-token") != std::string::npos &&
                   requests.find("x-desktop-device-token: demo-device-token") != std::string::npos;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(500));
    EXPECT_TRUE(stored) << demo.output();

    ::kill(demo.pid(), SIGTERM);
    EXPECT_EQ(demo.wait_exit(std::chrono::seconds(60)), 128 + SIGTERM) << demo.output();
    std::vector<std::string> left;
    EXPECT_TRUE(support::wait_until([&] { return (left = session_members(demo.pid())).empty(); }, 10s))
        << testing::PrintToString(left);
}
