// Files, zoom, capture and badge in the real app: a loopback site whose page drives the page object
// and reports back, a Downloads folder of the test's own (XDG user dirs), and the session bus watched
// by the test.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>

#include "gui/rig.h"
#include "support/temp_env.h"

using namespace gui;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A loopback site: the page "/" runs `script` (with `report` in scope), "/files/<name>" serves fixed bytes.
class Origin {
public:
    Origin(const std::string& script, std::map<std::string, std::string> files = {}) {
        const std::string page = std::string(R"(<!doctype html><meta charset=utf-8><title>Site</title>
<style>html, body { margin: 0; height: 100%; background: rgb(0, 128, 255); }</style><body>
<script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function settle(name, promise) {
  return promise.then(function (v) { return report({ kind: 'call', name: name, ok: true, value: v }); },
                      function (e) { return report({ kind: 'call', name: name, ok: false, error: String(e && e.message) }); });
}
window.addEventListener('dovrel-desktop:download', function (e) { report({ kind: 'download', detail: e.detail }); });
if (window.dovrelDesktop) {
)") + script + "\n}\n</script></body>";
        server_.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
        for (const auto& [name, bytes] : files) {
            server_.Get("/files/" + name, [bytes = bytes](const httplib::Request&, httplib::Response& res) {
                res.set_content(bytes, "application/octet-stream");
            });
        }
        server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                reports_.push_back(json::parse(req.body, nullptr, false));
            }
            changed_.notify_all();
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~Origin() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The next report of that kind, in the order they came.
    std::optional<json> wait_for(const std::string& kind, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        changed_.wait_for(lock, timeout, [&] {
            for (auto& r : reports_) {
                if (r.is_object() && r.value("kind", "") == kind && !r.contains("taken")) {
                    found = r;
                    r["taken"] = true;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> reports_;
};

// A home whose XDG user dirs name a Downloads folder.
struct Home {
    Home() {
        fs::create_directories(downloads);
        fs::create_directories(home / ".config");
        EXPECT_TRUE(support::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
    }
    std::unique_ptr<AppProcess> launch(const Origin& site) {
        return launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});
    }
    support::TempDir home;
    const std::string downloads = home / "Downloads";
};

TEST(Downloads, DownloadLinksLandUnderCleanNumberedNames) {
    const std::string bytes = std::string("%PDF-1.4\n\0\xff binary", 19);
    Origin site(R"(
var a = document.createElement('a');
a.href = '/files/report';
a.download = 'Report.PDF';
document.body.appendChild(a);
var seen = 0;
window.addEventListener('dovrel-desktop:download', function () { if (++seen === 1) a.click(); });
a.click();
)", {{"report", bytes}});
    Home home;
    auto app = home.launch(site);
    for (auto [id, name] : {std::pair{1, "Report.pdf"}, std::pair{2, "Report (1).pdf"}}) {
        auto event = site.wait_for("download");
        ASSERT_TRUE(event) << app->output();
        EXPECT_EQ((*event)["detail"], json({{"id", id}, {"name", name}}));
        EXPECT_EQ(support::read_file(home.downloads + "/" + name), bytes) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(home.downloads), fs::directory_iterator()), 2);
    EXPECT_TRUE(app->wait_output("download finished: " + site.url() + "files/report -> Some(\"" + home.downloads +
                                 "/Report (1).pdf\"), success=true"))
        << app->output();
}

TEST(Zoom, StoredZoomIsClampedAppliedAndKeptOverARestart) {
    Origin site("report({ kind: 'width', width: window.innerWidth });");
    Home home;
    fs::create_directories(home.home / ".config/Dovrel");
    ASSERT_TRUE(support::write_file(home.home / ".config/Dovrel/desktop-settings.json", R"({"zoom": 7})"));
    for (int run = 0; run < 2; ++run) {
        auto app = home.launch(site);
        auto width = site.wait_for("width");
        ASSERT_TRUE(width) << app->output();
        // 1280 pixels at 300 %.
        EXPECT_NEAR((*width)["width"].get<double>(), 1280 / 3.0, 2) << run;
        auto saved = json::parse(support::read_file(home.home / ".config/Dovrel/desktop-settings.json"), nullptr, false);
        EXPECT_EQ(saved.value("zoom", 0.0), 3.0) << saved;
    }
}

}  // namespace
