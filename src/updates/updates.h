// The app's self-update service: where the update endpoint is, the phase of the update that the tray and
// the pages show, a downloaded and verified package waiting in memory, and one check at a time.
//
// The endpoint is "{api base}/api/v1/desktop/latest.json", and only in a build with an update key; without
// one the phase stays "unavailable" and nothing is ever asked. With one, `start` runs the update loop: a
// check when none succeeded yet, when the wall clock went back or a day after the last success, then an
// hour's sleep. Every phase change goes through `set`, which tells the tray first and then the pages.
//
// What the endpoint answers, how the package is fetched, verified and installed is the updater's
// (updates::Updater, see updater.h); this class decides when it is asked and what its outcome shows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.h"
#include "shell/app.h"
#include "updates/release.h"

namespace updates {

enum class Phase { Unavailable, Idle, Checking, Downloading, Ready, Installing, Failed };

// The phase's JSON word: "unavailable", "idle", ...
std::string_view word(Phase phase);

struct Status {
    Phase state = Phase::Unavailable;
    std::string current;  // the running version
    std::optional<std::string> version;
    // {"state":"idle","current":"0.1.0","version":null}
    std::string serialize() const;
};

// The updater's operations for one endpoint.
class Updater {
public:
    virtual ~Updater() = default;
    // Asks the endpoint: none when it announces nothing newer than the running version.
    virtual common::Expected<std::optional<Release>> check() = 0;
    // The package, whole, its signature verified.
    virtual common::Expected<std::string> download(const Release& release) = 0;
    // Verifies the package again and puts it in place of the running version.
    virtual common::Status install(const Release& release, const std::string& package) = 0;
};
using MakeUpdater = std::function<common::Expected<std::unique_ptr<Updater>>(const std::string& endpoint)>;

// Where every phase change goes: the tray, then the pages.
struct Outlets {
    std::function<void(shell::App&, const Status&)> tray;
    std::function<void(shell::App&, const Status&)> pages;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
    std::string key;  // the update key; blank: no updates
    Outlets outlets;
    MakeUpdater make_updater;  // unset: updates::self_updater with the key
    WallClock now;             // unset: the system clock
    // Runs `job` after `delay`: the loop's sleep. Unset: the shell's timer, then a blocking thread.
    std::function<void(shell::App&, std::chrono::seconds delay, std::function<void()> job)> sleep;
    // Ends this process and starts the installed version; gives an error only when that failed.
    std::function<common::Status()> restart;  // unset: updates::restart
};

inline constexpr std::chrono::seconds CHECK_EVERY{86'400};
inline constexpr std::chrono::seconds LOOP_SLEEP{3'600};
inline constexpr char NO_KEY[] = "this build has no update key";
inline constexpr char NO_UPDATE[] = "no update";

// Whether the loop checks now: never checked, the clock went back, or a whole day has passed.
bool check_due(std::optional<std::chrono::system_clock::time_point> last_checked,
               std::chrono::system_clock::time_point now);

class Updates {
public:
    // The options of this build: its update key, the updater, the system clock and timers, the restart.
    static Options build_options(Outlets outlets);
    static std::shared_ptr<Updates> create(std::string_view api_base, Options options);
    // Starts the update loop on the runtime when there is an endpoint.
    static void start(const std::shared_ptr<Updates>& self, shell::App& app);

    Status status() const;
    void set(shell::App& app, Phase phase, std::optional<std::string> version);
    const std::optional<std::string>& endpoint() const { return endpoint_; }

    // True: an update is downloaded, verified and waiting; false: nothing newer; or the error text.
    common::Expected<bool> check(shell::App& app);
    using Fetched = std::optional<std::pair<Release, std::string>>;
    common::Expected<Fetched> fetch(shell::App& app, const std::string& endpoint,
                                    const std::function<void(std::string)>& on_found);
    // Checks, installs and restarts; comes back only with an error text, which names no folder (the page
    // that asked gets it); the log line of a failed install adds the install folder.
    common::Status install_and_restart(shell::App& app);
    // Installs a waiting update (once per process; waits for an install on request that runs).
    void install_at_quit();

    // One turn of the update loop: checks when due. The loop then sleeps LOOP_SLEEP.
    void loop_turn(shell::App& app);

private:
    explicit Updates(Options options) : options_(std::move(options)) {}
    static void schedule(const std::shared_ptr<Updates>& self, shell::App& app);

    struct State {
        std::optional<std::pair<Release, std::string>> pending;
        std::optional<std::string> version;
        std::optional<std::chrono::system_clock::time_point> last_checked;
        Phase phase = Phase::Unavailable;
    };

    Options options_;
    std::optional<std::string> endpoint_;
    mutable std::mutex state_mutex_;
    State state_;
    std::mutex checking_;  // one check at a time, held across the request and the download
    std::mutex installing_;  // the install on request and the install at quit
    bool installed_at_quit_ = false;  // under installing_
};

// Installs a waiting update (when the service exists) and ends the app with exit code 0. Main thread.
void quit(shell::App& app);

// Flushes the log and replaces this process with the stable launcher of the per-user install. Comes back
// only with "cannot start current/bin/dovrel-desktop: <the system's error>".
common::Status restart();

}  // namespace updates
