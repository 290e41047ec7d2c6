// Fuzzes the command wire: calls as the web-process extension delivers them (the calling window's label,
// the calling frame's address, the command's name, its arguments as JSON text) go through the real
// permission gate, with the grants the set-up step adds, to the real dispatcher, on a fake shell whose
// services answer at once without a network (Quiet* below).
//
// The input is a list of calls, each four lines: window, frame address, command, arguments (a missing line
// is empty). What must hold:
// - the command handler never runs for a caller outside the grants (worked out here on their own terms:
//   the site's pages in any window may call the nineteen commands and print; the app's own pages, in
//   "main" only, may read the offline cache), and a refused call is answered with the gate's text;
// - every call is answered exactly once, by the command itself (never by the reply's last-resort answer
//   when it is dropped), and within a bounded time.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.h"
#include "bridge/dispatch.h"
#include "bridge/events.h"
#include "bridge/permissions.h"
#include "bridge/services.h"
#include "common/site.h"
#include "common/url.h"
#include "shell/state.h"
#include "shell/wire.h"
#include "support/fake_shell.h"
#include "windows/windows.h"

namespace {

using namespace std::chrono_literals;

constexpr char SITE[] = "https://app.dovrel.example";
constexpr std::size_t MAX_CALLS = 8;
constexpr auto ANSWER_WITHIN = 10s;
constexpr std::string_view DROPPED = "the command ended without an answer";

// The shell's snapshot answers at once, so a capture ends without its time-out.
class WireApp : public testing::FakeApp {
public:
    void snapshot(const std::string&, SnapshotDone done) override { done(std::string("\xFF\xD8\xFF\xD9", 4)); }
};

// Services that answer as an unpaired, unregistered app without updates would, without a network.
struct QuietWorkstation : bridge::WorkstationCommands {
    std::string status() override { return R"({"paired":false,"autoPair":true})"; }
    common::Expected<std::string> pair(shell::App&, const std::string&) override { return common::unexpected("offline"); }
    common::Status signed_in(shell::App&, const std::optional<std::string>&) override { return {}; }
};
struct QuietNotifications : bridge::NotificationsCommands {
    std::string status() override { return R"({"registered":false})"; }
    common::Expected<std::string> signed_in(shell::App&, const bridge::Registration&) override {
        return common::unexpected("offline");
    }
    void signed_out(shell::App&) override {}
    common::Expected<std::string> set_show_names(shell::App&, bool) override { return common::unexpected("not signed in"); }
};
struct QuietOfflineCache : bridge::OfflineCacheCommands {
    std::optional<std::string> read() override { return std::nullopt; }
    common::Status write(nlohmann::json) override { return common::unexpected("no member signed in"); }
    void wipe(const std::optional<std::string>&) override {}
};
struct QuietUpdates : bridge::UpdatesCommands {
    std::string status() override { return R"({"state":"unavailable"})"; }
    common::Status install_and_restart(shell::App&) override { return common::unexpected("this build has no update key"); }
};

// A private home for whatever the commands write (saved downloads): made at start, removed at exit.
std::string home;
std::string downloads;

void make_home() {
    char pattern[] = "/tmp/dovrel-fuzz-wire-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    home = pattern;
    downloads = home + "/Downloads";
    for (const char* sub : {"/config", "/data", "/state", "/cache", "/Downloads"}) {
        if (mkdir((home + sub).c_str(), 0700) != 0) std::abort();
    }
    std::ofstream(home + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads << "\"\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
}

const common::url::Url& site() {
    static const common::url::Url url = *common::url::parse(SITE);
    return url;
}

const bridge::permissions::Authority& authority() {
    static const auto acl = [] {
        auto a = std::make_unique<bridge::permissions::Authority>();
        if (!a->add(bridge::permissions::site_capability(site())) || !a->add(bridge::permissions::start_capability()))
            std::abort();
        return a;
    }();
    return *acl;
}

// The grants, stated on their own.
bool granted(const shell::Call& call) {
    constexpr std::string_view app_scheme = "dovrel-app:";
    bool app_page = call.frame_url.size() > app_scheme.size();
    for (std::size_t i = 0; app_page && i < app_scheme.size(); ++i) {
        char c = call.frame_url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        app_page = c == app_scheme[i];
    }
    if (app_page) return call.window == "main" && call.command == "offline_cache_read";
    const auto frame = common::url::parse(call.frame_url);
    if (!frame || frame->origin() != site().origin()) return false;
    if (call.command == "plugin:webview|print") return true;
    for (const auto& command : bridge::COMMANDS) {
        if (command.name == call.command) return true;
    }
    return false;
}

struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> count;
    std::vector<std::pair<bool, std::string>> first;

    shell::Reply reply_for(std::size_t i) {
        return shell::Reply([this, i](bool ok, std::string payload) {
            std::lock_guard lock(mutex);
            if (count[i]++ == 0) first[i] = {ok, std::move(payload)};
            changed.notify_all();
        });
    }
    bool wait(std::size_t i) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, ANSWER_WITHIN, [&] { return count[i] > 0; });
    }
};

std::vector<shell::Call> calls_of(std::string_view input) {
    std::vector<std::string> lines;
    while (!input.empty()) {
        const auto end = input.find('\n');
        lines.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    std::vector<shell::Call> calls;
    for (std::size_t i = 0; i < lines.size() && calls.size() < MAX_CALLS; i += 4) {
        auto line = [&](std::size_t k) { return i + k < lines.size() ? lines[i + k] : std::string(); };
        shell::Call call;
        call.window = line(0);
        call.frame_url = line(1);
        call.command = line(2);
        call.args_json = line(3);
        calls.push_back(std::move(call));
    }
    return calls;
}

// One shell for the whole run (threads are dear to start): built once, its windows and downloads put back
// after each input.
struct Shell {
    WireApp app;
    shell::CommandHandler dispatcher;

    Shell() {
        app.state().manage(std::make_shared<common::Site>(common::Site{site()}));
        app.state().manage(std::make_shared<windows::Opener>(windows::Opener{
            [](const std::string&) { return common::Status(); }, [](const std::string&) { return common::Status(); }}));
        app.state().manage<bridge::WorkstationCommands>(std::make_shared<QuietWorkstation>());
        app.state().manage<bridge::NotificationsCommands>(std::make_shared<QuietNotifications>());
        app.state().manage<bridge::OfflineCacheCommands>(std::make_shared<QuietOfflineCache>());
        app.state().manage<bridge::UpdatesCommands>(std::make_shared<QuietUpdates>());
        bridge::install(app, site());
        dispatcher = app.handler;
        reset();
    }

    // Waits until the runtime's task pool has run everything queued before now (it runs its jobs in order).
    // Then nothing runs between inputs (a pool job answers last), so the fake's recordings may be cleared.
    void settle() {
        std::promise<void> reached;
        auto done = reached.get_future();
        if (!app.executor().spawn([&reached] { reached.set_value(); })) std::abort();
        if (done.wait_for(ANSWER_WITHIN) != std::future_status::ready) __builtin_trap();  // a task never ends
    }

    void reset() {
        app.windows.clear();
        app.order.clear();
        app.calls.clear();
        app.badges.clear();
        app.snapshots.clear();
        app.evals.clear();
        if (auto registry = app.state().try_get<bridge::Downloads>()) {
            std::lock_guard lock(registry->mutex);
            registry->paths.clear();
        }
        if (!app.build_window(shell::WindowSpec{.label = "main", .url = SITE})) std::abort();
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(downloads, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }
};

Shell* the_shell = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_home();
    (void)authority();
    the_shell = new Shell();  // lives for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto calls = calls_of(std::string_view(reinterpret_cast<const char*>(data), size));
    Shell& shell = *the_shell;
    Answers answers;
    answers.count.assign(calls.size(), 0);
    answers.first.resize(calls.size());

    const shell::PermissionGate gate = [](const shell::Call& call) {
        return authority().check(call.command, call.window, call.frame_url);
    };
    const shell::CommandHandler handler = [&](const shell::Call& call, const shell::Reply& reply) {
        if (!granted(call)) __builtin_trap();
        return shell.dispatcher(call, reply);
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const shell::Call& call = calls[i];
        shell::deliver(call.window, call.frame_url, call.command, call.args_json, gate, handler, answers.reply_for(i));
        if (!answers.wait(i)) __builtin_trap();  // never answered
        std::lock_guard lock(answers.mutex);
        const auto& [ok, payload] = answers.first[i];
        if (payload == DROPPED) __builtin_trap();
        if (!call.command.empty() && !granted(call) &&
            (ok || payload != "Command " + call.command + " not allowed by ACL"))
            __builtin_trap();
    }
    shell.settle();
    {
        std::lock_guard lock(answers.mutex);
        for (int n : answers.count) {
            if (n != 1) __builtin_trap();
        }
    }
    shell.reset();
    return 0;
}
