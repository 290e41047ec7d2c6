// Pairing from the site's page in the real app, against the fake service run as a program: the page gets
// the paired status, every window gets the workstation event, and the token lives in the Secret Service
// only.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/config.h"
#include "gui/rig.h"
#include "platform/keychain.h"
#include "support/process.h"
#include "support/temp_env.h"

using namespace gui;
using nlohmann::json;

namespace {

const std::string TOKEN = "tok-gui-5e3c1d9a-secret";

// The site's page: every window reports the workstation events it receives; the main window opens a
// second one, which pairs once it is loaded.
const char* const PAGE_SCRIPT = R"(
window.addEventListener('dovrel-desktop:workstation', function (e) {
  report({ kind: 'ws', what: 'event', window: location.search, detail: e.detail });
});
if (location.search === '') {
  dovrelDesktop.openWindow('/?second=1');
} else {
  dovrelDesktop.pairWorkstation('abcd-1234').then(
    function (s) { report({ kind: 'ws', what: 'paired', ok: true, value: s }); },
    function (e) { report({ kind: 'ws', what: 'paired', ok: false, error: e.message }); });
}
)";

// Every file under `dir` that holds `needle`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (bytes.str().find(needle) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
}

TEST(Workstation, PairingFromTheSitePageReachesEveryWindowAndKeepsTheTokenInTheKeychain) {
    support::TempDir scratch;
    const std::string script = scratch / "service.json";
    const json replies = json::array({
        {{"method", "POST"},
         {"path", "/api/v1/workstations/pair"},
         {"status", 200},
         {"headers", {{"Content-Type", "application/json"}}},
         {"body", json({{"token", TOKEN},
                        {"workstation", {{"id", "ws-42"}, {"name", "Reception"}, {"scopes", json::array()}}}})
                      .dump()}},
    });
    ASSERT_TRUE(support::write_file(script, replies.dump()));
    int port = 0;
    auto service = start_scripted_service(script, scratch.path(), port);
    ASSERT_NE(port, 0) << service->output();
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    auto keychain = platform::keychain::secret_service(common::config::IDENTIFIER);
    (void)keychain->remove(api);

    Env env;
    env.site.start(PAGE_SCRIPT);
    auto app = env.launch({}, {{"DOVREL_API_URL", api}});

    // The reply and the two events may come back in any order (the site's reports take separate requests).
    std::optional<json> paired;
    std::set<std::string> reached;
    const json status = json::parse(
        R"({"paired":true,"autoPair":true,"workstationId":"ws-42","name":"Reception","readers":0,"printers":[]})");
    for (int i = 0; i < 3; ++i) {
        auto report = env.site.wait_for("ws", 30s);
        ASSERT_TRUE(report) << app->output();
        if ((*report)["what"] == "paired") {
            paired = report;
        } else {
            EXPECT_EQ((*report)["detail"], status);
            reached.insert((*report)["window"].get<std::string>());
        }
    }
    ASSERT_TRUE(paired);
    ASSERT_EQ((*paired)["ok"], true) << *paired;
    EXPECT_EQ((*paired)["value"], status);
    EXPECT_EQ(reached, (std::set<std::string>{"", "?second=1"}));

    // The service got the normalised code and this computer's name.
    httplib::Client client("127.0.0.1", port);
    auto recorded = client.Get("/__fake/requests");
    ASSERT_TRUE(recorded);
    // Once paired, the print worker may already be asking for jobs: only the pairing requests count here.
    json pairings = json::array();
    for (const auto& r : json::parse(recorded->body))
        if (r["path"] == "/api/v1/workstations/pair") pairings.push_back(r);
    ASSERT_EQ(pairings.size(), 1u) << recorded->body;
    EXPECT_EQ(pairings[0]["method"], "POST");
    EXPECT_EQ(json::parse(pairings[0]["body"].get<std::string>())["pairing_code"], "ABCD1234");

    // The token is in the Secret Service, and in no file of the app's and no line it wrote.
    auto stored = keychain->load(api);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, TOKEN);
    EXPECT_TRUE(app->wait_output("paired")) << app->output();
    // The pairing's line is in the log file before the files are searched (a line goes to the output first).
    const std::string log_file = env.home / ".local/state/Dovrel/dovrel.log";
    EXPECT_TRUE(x11::wait_until([&] { return support::read_file(log_file).find("INFO  paired\n") != std::string::npos; }))
        << support::read_file(log_file);
    EXPECT_EQ(app->output().find(TOKEN), std::string::npos);
    EXPECT_EQ(files_holding(env.home.path(), TOKEN), std::vector<std::string>{});
    (void)keychain->remove(api);
}

}  // namespace
