// The notifications service: keeps the desktop-device registration that the page hands over (in memory and
// in the keychain), reports the notifications status, keeps the practitioner's names switch in the settings,
// and runs the push long poll whose messages become system notifications; a click on one opens its page of
// the site in a new window, and the badge follows the unread count.
//
// Registration changes (sign-in, sign-out, the service refusing the device) run one at a time. The state
// lock is held only to copy or replace the registration and to wait for a change; never across keychain,
// network or settings work. Pages and badge are told after every lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/expected.h"
#include "notifications/registration.h"
#include "platform/keychain.h"
#include "shell/app.h"
#include "workstation/api.h"

namespace notifications {

struct Status {
    std::optional<Registration> registration;
    bool show_names = true;

    // {"registered","practitionerId","language","showNames"}, compact, in that order; never the token.
    std::string serialize() const;
};

// What the service reaches above its own layer, all called without any lock of the service held and from
// any thread. Any may be unset (then nothing happens, and a click opens nothing).
struct Outlets {
    // The DOM event "dovrel-desktop:notifications" to every window.
    std::function<void(shell::App&, const Status&)> pages;
    // The badge at the unread count (0 clears it).
    std::function<void(shell::App&, std::uint32_t count)> badge;
    // A site-relative path as an address on the site, or none when the site's rules refuse it.
    std::function<std::optional<std::string>(shell::App&, const std::string& path)> site_address;
    // Opens the address in a new app window.
    std::function<common::Status(shell::App&, const std::string& url)> open_window;
};

// The service's two requests: the API client's unless a test gives its own.
struct Remote {
    std::function<workstation::api::Result<workstation::api::DesktopPushBatch>(const std::string& token,
                                                                             std::uint64_t wait_seconds)>
        next_pushes;
    std::function<workstation::api::Result<void>(const std::string& token)> deregister;
};

// Time as the poll thread sees it: tests replace it so that no back-off really waits.
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits on `changed` (with `lock` held) for at most `timeout`; may return early.
    std::function<void(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                       std::chrono::nanoseconds timeout)>
        wait;
    static Clock system();
};

struct Options {
    std::shared_ptr<platform::keychain::Store> keychain;  // null: the Secret Service
    std::optional<Remote> remote;                         // none: the service's own API client
    Clock clock = Clock::system();
    Outlets outlets;
};

// How the poll paces itself.
inline constexpr std::chrono::seconds POLL_WAIT{25};        // the service holds the long poll this long
inline constexpr std::chrono::seconds IDLE_WAIT{3600};      // the longest wait without a registration
inline constexpr std::chrono::seconds FIRST_RETRY{2};       // after a failed poll, doubled up to...
inline constexpr std::chrono::seconds LAST_RETRY{60};       // ...this
inline constexpr std::chrono::seconds MIN_POLL_INTERVAL{1};  // polls start at least this far apart
// The routes of at most this many notifications are kept; the map is cleared whole when it is full.
inline constexpr std::size_t ROUTE_LIMIT = 200;

// Uses from the shell's managed state, when registered: SettingsState (the list names_hidden_for).
class Notifications {
public:
    // Reads the registration from the keychain (anything unreadable counts as none), logs
    // "notifications registered: {}" and builds the client for `base`; the client's error text on failure.
    static common::Expected<std::shared_ptr<Notifications>> create(std::string_view base, Options options = {});

    std::optional<Registration> registration() const;
    // Puts `next` in place (the generation moves on, also when the value is the same), wakes every waiter
    // and returns the registration before.
    std::optional<Registration> replace(std::optional<Registration> next);

    Status status(shell::App& app) const;
    // False when the settings hide names for this practitioner.
    bool shows_names(shell::App& app, const std::string& practitioner_id) const;

    // Keeps the page's registration; an identical one changes nothing. The keychain's error text on failure.
    common::Expected<Status> signed_in(shell::App& app, const Registration& next);
    // Forgets the registration, clears the badge and deregisters the device.
    void signed_out(shell::App& app);
    // "not signed in", or the settings file's error text.
    common::Expected<Status> set_show_names(shell::App& app, bool show);

    // Starts the poll thread, which runs for the life of the process (or until `stop`). A thread that
    // cannot start is logged.
    static void start(const std::shared_ptr<Notifications>& self, shell::App& app);
    // Ends the poll thread and waits for it (tests; the app never stops it).
    void stop();

    // Returns when the generation differs from `seen` or `timeout` has passed.
    void wait_for_change(std::uint64_t seen, std::chrono::nanoseconds timeout);
    // Shows one pushed message as a system notification and remembers its route.
    void show(shell::App& app, const workstation::api::DesktopPush& message, bool show_names);
    // Opens the route of a clicked notification in a new window; an unknown id does nothing.
    void clicked(shell::App& app, std::int32_t id);

    Notifications(Remote remote, Entry entry, std::optional<Registration> initial, Options options);
    ~Notifications();

private:
    void poll(shell::App& app);
    void deliver(shell::App& app, const Registration& registration, const workstation::api::DesktopPushBatch& batch);
    // The service refused the device of the poll begun at `generation`: forgets it unless it changed since.
    void refused(shell::App& app, std::uint64_t generation);
    void announce(shell::App& app);
    void set_badge(shell::App& app, std::uint32_t count);

    const Remote remote_;
    const Entry entry_;
    const Options options_;

    // Sign-in, sign-out and forgetting a refused device run one at a time (taken before the state lock).
    std::mutex changing_;

    mutable std::mutex state_mutex_;
    std::condition_variable changed_;
    std::optional<Registration> registration_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;

    std::mutex routes_mutex_;
    std::map<std::int32_t, std::string> routes_;
    std::atomic<std::uint32_t> next_id_{1};

    std::thread poller_;
};

}  // namespace notifications
