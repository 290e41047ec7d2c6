/*
 * Runs the update cycle: a loop that checks about once a day, a package kept in memory once
 * verified, and its installation on request or at quit. start runs loop_turn and schedule repeats
 * it; check calls fetch and stores the result in state_.pending, which install_and_restart or
 * install_at_quit later takes out. checking_ lets one check run at a time, installing_ one
 * install, and state_mutex_ guards the shared state for short moments only. It is released before
 * set or an updater is called, because set locks it again.
 */
#include "updates/updates.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/url.h"
#include "platform/logging.h"
#include "shell/executor.h"
#include "shell/state.h"
#include "updates/install.h"
#include "updates/updater.h"

namespace updates {
namespace {

// An install's error names no folder of the user's, since a page gets it: its log line adds the install
// folder, which the error's own names ("versions/", "current/bin/dovrel-desktop") are relative to.
std::string in_install_folder(const std::string& error) {
    const std::string root = install::root();
    return root.empty() ? error : fmt::format("{} (in {})", error, root);
}

}  // namespace

std::string_view word(Phase phase) {
    switch (phase) {
        case Phase::Unavailable: return "unavailable";
        case Phase::Idle: return "idle";
        case Phase::Checking: return "checking";
        case Phase::Downloading: return "downloading";
        case Phase::Ready: return "ready";
        case Phase::Installing: return "installing";
        case Phase::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new phase lacks its word.
    return "unavailable";
}

std::string Status::serialize() const {
    nlohmann::ordered_json j;
    j["state"] = std::string(word(state));
    j["current"] = current;
    j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
    // -1 keeps the JSON on one line, and `replace` substitutes invalid UTF-8, where the default
    // handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool check_due(std::optional<std::chrono::system_clock::time_point> last_checked,
               std::chrono::system_clock::time_point now) {
    // A last check that lies in the future means the clock was set back; waiting for it to catch
    // up could put off checks for as long as the clock was wrong.
    if (!last_checked || now < *last_checked) return true;
    // The cast drops fractions: 86,399.9 seconds become 86,399 and are not yet due, 86,400 are.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last_checked) >= CHECK_EVERY;
}

Options Updates::build_options(Outlets outlets) {
    Options options;
    options.key = std::string(common::config::update_key());
    options.outlets = std::move(outlets);
    return options;
}

// Fills each operation the caller left unset with the real one, so tests can replace them singly.
// The phase leaves Unavailable only when there is a key and the address parses.
std::shared_ptr<Updates> Updates::create(std::string_view api_base, Options options) {
    std::shared_ptr<Updates> self(new Updates(std::move(options)));
    auto& o = self->options_;
    if (!o.now) o.now = [] { return std::chrono::system_clock::now(); };
    if (!o.restart) o.restart = [] { return restart(); };
    if (!o.sleep) {
        o.sleep = [](shell::App& app, std::chrono::seconds delay, std::function<void()> job) {
            // The timer only hands the job to spawn_service, since a check can block for minutes
            // on the network.
            app.executor().after(delay, [&app, job = std::move(job)] { app.executor().spawn_service(job); });
        };
    }
    if (!o.make_updater) {
        o.make_updater = [key = o.key](const std::string& endpoint) { return self_updater(endpoint, key); };
    }

    // A key made of white space alone counts as no key.
    const bool has_key = o.key.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
    if (has_key) {
        std::string address = std::string(api_base) + "/api/v1/desktop/latest.json";
        if (auto parsed = common::url::parse(address)) self->endpoint_ = parsed->href();
    }
    if (self->endpoint_) {
        self->state_.phase = Phase::Idle;
    } else {
        platform::logging::info("updates: this build has no update key, it never checks");
    }
    return self;
}

// The jobs hold `self`, which keeps the service alive between turns, but only a reference to
// `app`, which therefore has to outlive the loop.
void Updates::start(const std::shared_ptr<Updates>& self, shell::App& app) {
    if (!self->endpoint_) return;
    app.executor().spawn_service([self, &app] {
        self->loop_turn(app);
        schedule(self, app);
    });
}

// The next turn is armed only after the current one ends, so turns don't overlap. As a failed
// check leaves last_checked alone, it is tried again after LOOP_SLEEP, not after a day.
void Updates::schedule(const std::shared_ptr<Updates>& self, shell::App& app) {
    self->options_.sleep(app, LOOP_SLEEP, [self, &app] {
        self->loop_turn(app);
        schedule(self, app);
    });
}

void Updates::loop_turn(shell::App& app) {
    std::optional<std::chrono::system_clock::time_point> last;
    {
        // Copied under a short lock: check takes state_mutex_ itself, and holding it across the
        // call would deadlock.
        std::lock_guard lock(state_mutex_);
        last = state_.last_checked;
    }
    if (check_due(last, options_.now())) (void)check(app);
}

Status Updates::status() const {
    std::lock_guard lock(state_mutex_);
    return Status{state_.phase, common::config::VERSION, state_.version};
}

void Updates::set(shell::App& app, Phase phase, std::optional<std::string> version) {
    {
        std::lock_guard lock(state_mutex_);
        state_.phase = phase;
        state_.version = std::move(version);
    }
    // Read back after the lock is released, since status() locks the same mutex, as would an
    // outlet that asks for the status.
    const Status now = status();
    if (options_.outlets.tray) options_.outlets.tray(app, now);
    if (options_.outlets.pages) options_.outlets.pages(app, now);
}

common::Expected<bool> Updates::check(shell::App& app) {
    if (!endpoint_) return common::unexpected(NO_KEY);
    const std::string endpoint = *endpoint_;
    // Taken before state_mutex_, and held for the whole download. A second caller waits here, then
    // finds the pending package below and returns true without a request of its own.
    std::lock_guard checking(checking_);
    {
        std::lock_guard lock(state_mutex_);
        if (state_.pending) return true;
    }
    set(app, Phase::Checking, std::nullopt);
    auto fetched = fetch(app, endpoint, [this, &app](std::string version) { set(app, Phase::Downloading, std::move(version)); });
    if (!fetched) {
        platform::logging::info("updates: check failed: {}", fetched.error());
        set(app, Phase::Failed, std::nullopt);
        return common::unexpected(fetched.error());
    }
    if (!*fetched) {
        {
            std::lock_guard lock(state_mutex_);
            // Set only when the endpoint was asked successfully and, if it announced an update,
            // the package was downloaded too.
            state_.last_checked = options_.now();
        }
        platform::logging::info("updates: up to date");
        set(app, Phase::Idle, std::nullopt);
        return false;
    }
    // Copied out first, because the move into state_.pending empties the pair and Ready still has
    // to show the version.
    const std::string version = (*fetched)->first.version_text;
    {
        std::lock_guard lock(state_mutex_);
        state_.last_checked = options_.now();
        platform::logging::info("updates: {} downloaded and verified, installs at quit", version);
        state_.pending = std::move(**fetched);
    }
    set(app, Phase::Ready, version);
    return true;
}

// Has three outcomes: an error, an empty Fetched when nothing is newer, or the release with its
// verified package. It stores nothing itself; check does that.
common::Expected<Updates::Fetched> Updates::fetch(shell::App&, const std::string& endpoint,
                                                  const std::function<void(std::string)>& on_found) {
    auto updater = options_.make_updater(endpoint);
    if (!updater) return common::unexpected(updater.error());
    auto found = (*updater)->check();
    if (!found) return common::unexpected(found.error());
    if (!*found) return Fetched{};
    const Release& release = **found;
    platform::logging::info("updates: {} available, downloading", release.version_text);
    // Called before the download starts, so that Downloading and the new version show while it
    // runs.
    if (on_found) on_found(release.version_text);
    auto package = (*updater)->download(release);
    if (!package) return common::unexpected(package.error());
    return Fetched{std::make_pair(release, std::move(*package))};
}

// check returns at once when a package is already waiting; otherwise this call fetches one first.
common::Status Updates::install_and_restart(shell::App& app) {
    auto checked = check(app);
    if (!checked) return common::unexpected(checked.error());
    if (!*checked) return common::unexpected(NO_UPDATE);

    // Held until the restart replaces the process, or the install fails: quitting meanwhile waits for it.
    std::lock_guard installing(installing_);
    std::optional<std::pair<Release, std::string>> taken;
    {
        std::lock_guard lock(state_mutex_);
        // Swapping under the lock takes the package out in one step, so only one of the two
        // install paths can get it.
        taken.swap(state_.pending);
    }
    // Between check's answer and this point an install at quit may have taken the package.
    if (!taken) return common::unexpected(NO_UPDATE);
    const std::string version = taken->first.version_text;
    platform::logging::info("updates: installing {} and restarting", version);
    set(app, Phase::Installing, version);

    common::Status outcome;
    if (auto make = options_.make_updater(*endpoint_); !make) {
        outcome = common::unexpected(make.error());
    } else {
        outcome = (*make)->install(taken->first, taken->second);
        taken.reset();  // the package is not kept, whatever happens next
        if (outcome) outcome = options_.restart();
    }
    // A successful restart replaces the process and does not return, so this is reached with an
    // error from the updater, the install or the restart.
    platform::logging::info("updates: install failed: {}", in_install_folder(outcome.error()));
    set(app, Phase::Failed, std::nullopt);
    return outcome;
}

void Updates::install_at_quit() {
    std::lock_guard installing(installing_);
    if (installed_at_quit_) return;
    // Set before the attempt, so a failed install is not repeated by a second call.
    installed_at_quit_ = true;
    std::optional<std::pair<Release, std::string>> taken;
    {
        std::lock_guard lock(state_mutex_);
        taken.swap(state_.pending);
    }
    if (!taken || !endpoint_) return;
    platform::logging::info("updates: installing {} at quit", taken->first.version_text);
    common::Status installed;
    if (auto make = options_.make_updater(*endpoint_); !make) {
        installed = common::unexpected(make.error());
    } else {
        installed = (*make)->install(taken->first, taken->second);
    }
    // The app is ending, so a failure is only logged: no phase is set and quitting goes on.
    if (!installed) platform::logging::info("updates: install at quit failed: {}", in_install_folder(installed.error()));
}

void quit(shell::App& app) {
    // Runs before exit is requested, and returns only once the install has finished or failed.
    if (auto service = app.state().try_get<Updates>()) service->install_at_quit();
    app.exit(0);
}

common::Status restart() {
    const std::string launcher = install::stable_launcher();
    if (launcher.empty()) return common::unexpected("no folder for the per-user install");
    // execv discards this process's memory, and log lines still buffered would go with it.
    platform::logging::flush();
    // The new image keeps the signal mask of the thread that replaces it: a pool thread may block some.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    execv(launcher.c_str(), argv);
    return common::unexpected(fmt::format("cannot start current/{}: {}", install::LAUNCHER, std::strerror(errno)));
}

}  // namespace updates
