/*
 * Holds the current device registration, mirrors it in the keychain, and runs a thread that
 * long-polls with its token and turns the answers into system notices and a badge count. Each
 * replacement of the registration raises generation_; the poll compares the number it copied at
 * the start of a round with the current one, and drops an answer that belongs to an older
 * registration. Changes take changing_ first and state_mutex_ inside it, so memory and keychain
 * move in step. create builds the object, start launches the thread, and stop ends it.
 */
#include "notifications/notifications.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "platform/i18n.h"
#include "platform/logging.h"
#include "platform/settings.h"
#include "platform/thread_name.h"
#include "shell/state.h"

namespace notifications {

namespace api = workstation::api;

// Without a registration the result is
// {"registered":false,"practitionerId":null,"language":null,"showNames":true}. The replace handler
// swaps invalid UTF-8 for the replacement character, where the default one would throw.
std::string Status::serialize() const {
    nlohmann::ordered_json j;
    j["registered"] = registration.has_value();
    j["practitionerId"] = registration ? nlohmann::ordered_json(registration->practitioner_id) : nullptr;
    j["language"] = registration ? nlohmann::ordered_json(registration->language) : nullptr;
    j["showNames"] = show_names;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Clock Clock::system() {
    return Clock{[] { return std::chrono::steady_clock::now(); },
                 [](std::condition_variable& changed, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) {
                     // No predicate here, so a spurious wake-up returns early; the loop in
                     // wait_for_change checks the condition and the time left.
                     changed.wait_for(lock, d);
                 }};
}

Notifications::Notifications(Remote remote, Entry entry, std::optional<Registration> initial, Options options)
    : remote_(std::move(remote)), entry_(std::move(entry)), options_(std::move(options)),
      registration_(std::move(initial)) {}

Notifications::~Notifications() {
    // The running thread owns a shared_ptr to this object, so a thread still joinable here has
    // already left poll and may be the one running this destructor. It cannot join itself, and
    // destroying a joinable std::thread would terminate the process.
    if (poller_.joinable()) poller_.detach();
}

common::Expected<std::shared_ptr<Notifications>> Notifications::create(std::string_view base, Options options) {
    auto store = options.keychain ? options.keychain : platform::keychain::secret_service(common::config::IDENTIFIER);
    Entry entry(std::move(store), std::string(base));
    auto stored = entry.read();
    platform::logging::info("notifications registered: {}", stored.has_value());

    Remote remote;
    if (options.remote) {
        remote = *options.remote;
    } else {
        auto client = api::Api::create(base);  // no explicit proxy: the desktop's, per request
        if (!client) return common::unexpected(client.error());
        // Both closures capture a copy of the client, because the local one ends with this
        // function.
        remote.next_pushes = [client = *client](const std::string& token, std::uint64_t wait) {
            return client.next_pushes(token, wait);
        };
        remote.deregister = [client = *client](const std::string& token) {
            return client.deregister_desktop_device(token);
        };
    }
    return std::make_shared<Notifications>(std::move(remote), std::move(entry), std::move(stored), std::move(options));
}

std::optional<Registration> Notifications::registration() const {
    std::lock_guard lock(state_mutex_);
    return registration_;
}

std::optional<Registration> Notifications::replace(std::optional<Registration> next) {
    std::lock_guard lock(state_mutex_);
    // Waiters loop until this number differs from the one they saw, so the notify alone would only
    // send them back to sleep.
    ++generation_;
    // After the swap `next` holds the former registration, which is what the caller gets back.
    std::swap(registration_, next);
    changed_.notify_all();
    return next;
}

// The settings list those who opted out, so an id that is not in it, or settings that are not
// registered, means names are shown.
bool Notifications::shows_names(shell::App& app, const std::string& practitioner_id) const {
    auto settings = app.state().try_get<SettingsState>();
    if (!settings) return true;
    return settings->read([&](const platform::settings::Settings& s) {
        return std::find(s.names_hidden_for.begin(), s.names_hidden_for.end(), practitioner_id) ==
               s.names_hidden_for.end();
    });
}

Status Notifications::status(shell::App& app) const {
    Status s;
    s.registration = registration();  // the state lock is released before the settings lock is taken
    if (s.registration) s.show_names = shows_names(app, s.registration->practitioner_id);
    return s;
}

void Notifications::announce(shell::App& app) {
    if (options_.outlets.pages) options_.outlets.pages(app, status(app));
}

void Notifications::set_badge(shell::App& app, std::uint32_t count) {
    if (options_.outlets.badge) options_.outlets.badge(app, count);
}

common::Expected<Status> Notifications::signed_in(shell::App& app, const Registration& next) {
    std::optional<Registration> previous;
    {
        std::lock_guard changing(changing_);
        // Checked under changing_, so no other sign-in or sign-out can slip in between this
        // comparison and the write. An empty registration never equals a value, so a first sign-in
        // goes on.
        if (registration() == next) return status(app);
        // The keychain comes first: if the write fails, the registration in memory and its
        // generation stay as they were and the poll carries on with them.
        if (auto written = entry_.write(next); !written) return common::unexpected(written.error());
        previous = replace(next);
    }
    // The same device handed over again (another language, say) is still the live one: it stays.
    if (previous && previous->token != next.token) {
        // Runs after changing_ is released, so a slow request does not hold up other changes. A
        // failure is only logged; the new registration stands.
        if (auto gone = remote_.deregister(previous->token); !gone) {
            platform::logging::info("the previous notifications device was not deregistered: {}", gone.error().text());
        }
    }
    platform::logging::info("notifications signed in");
    Status now = status(app);
    if (options_.outlets.pages) options_.outlets.pages(app, now);
    return now;
}

void Notifications::signed_out(shell::App& app) {
    std::optional<Registration> previous;
    {
        std::lock_guard changing(changing_);
        // Replacing the registration before the keychain work makes the poll discard an answer
        // still on its way.
        previous = replace(std::nullopt);
        // Still under changing_, otherwise this could delete the entry that a following sign-in
        // has just written.
        if (previous) entry_.remove();
    }
    if (!previous) return;
    set_badge(app, 0);
    // The copy in `previous` supplies the token, since memory and keychain have both dropped it by
    // now.
    if (auto gone = remote_.deregister(previous->token); !gone) {
        platform::logging::info("notifications device not deregistered ({}); forgotten here", gone.error().text());
    }
    platform::logging::info("notifications signed out");
    announce(app);
}

common::Expected<Status> Notifications::set_show_names(shell::App& app, bool show) {
    auto current = registration();
    if (!current) return common::unexpected("not signed in");
    auto settings = app.state().try_get<SettingsState>();
    if (!settings) return common::unexpected("the settings are not loaded");
    // Refers to the local copy, so it stays valid if the registration is replaced during the
    // update.
    const std::string& id = current->practitioner_id;
    auto saved = settings->update([&](platform::settings::Settings& s) {
        // Erasing first keeps the id in the list at most once: hiding names twice still leaves one
        // entry, and showing them removes it.
        std::erase(s.names_hidden_for, id);
        if (!show) s.names_hidden_for.push_back(id);
    });
    if (!saved) return common::unexpected(saved.error());
    Status now = status(app);
    if (options_.outlets.pages) options_.outlets.pages(app, now);
    return now;
}

// ---- the poll ---------------------------------------------------------------------------------------------

void Notifications::start(const std::shared_ptr<Notifications>& self, shell::App& app) {
    try {
        // The captured shared_ptr keeps the service alive while poll runs; `app` is captured by
        // reference and has to outlive the thread.
        self->poller_ = std::thread([self, &app] {
            platform::name_this_thread("notify-poll");
            self->poll(app);
        });
    } catch (const std::system_error& e) {
        platform::logging::info("the notifications poll cannot start: {}", e.what());
    }
}

void Notifications::stop() {
    {
        std::lock_guard lock(state_mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // The id check keeps the poll thread from joining itself. A request in flight is not
    // interrupted, so the join lasts until next_pushes returns and poll sees stopping_.
    if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

void Notifications::wait_for_change(std::uint64_t seen, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_mutex_);
    // Fixed once, so early wake-ups do not stretch the wait: woken 20 s into a 60 s timeout, the
    // loop waits only the remaining 40 s.
    const auto deadline = options_.clock.now() + timeout;
    // Tested before the first wait, so a change made after the caller read `seen` returns at once
    // instead of being missed.
    while (generation_ == seen && !stopping_) {
        const auto now = options_.clock.now();
        if (now >= deadline) break;
        options_.clock.wait(changed_, lock, deadline - now);
    }
}

void Notifications::poll(shell::App& app) {
    std::chrono::seconds retry = FIRST_RETRY;
    // When the last poll of this generation began: polls of one registration start at least
    // MIN_POLL_INTERVAL apart, so a service that answers at once, again and again, is not hammered.
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last_start;
    for (;;) {
        std::optional<Registration> current;
        std::uint64_t generation;
        {
            std::lock_guard lock(state_mutex_);
            if (stopping_) return;
            // Registration and generation are copied under one lock, so the number really belongs
            // to this token.
            current = registration_;
            generation = generation_;
        }
        if (!current) {
            wait_for_change(generation, IDLE_WAIT);
            continue;
        }
        // A poll begun at 10.0 s and answered at 10.3 s is followed by a 0.7 s wait. A new
        // generation does not match the stored pair and polls at once.
        if (last_start && last_start->first == generation) {
            const auto since = options_.clock.now() - last_start->second;
            if (since < MIN_POLL_INTERVAL) {
                wait_for_change(generation, MIN_POLL_INTERVAL - since);
                last_start.reset();
                continue;
            }
        }
        last_start.emplace(generation, options_.clock.now());

        // No lock is held during the request, so sign-in and sign-out can go ahead while it hangs.
        auto result = remote_.next_pushes(current->token, POLL_WAIT.count());
        {
            std::lock_guard lock(state_mutex_);
            if (stopping_) return;
            if (generation_ != generation) continue;  // the registration changed meanwhile: not ours any more
        }
        if (result) {
            retry = FIRST_RETRY;
            deliver(app, *current, *result);
            continue;
        }
        if (result.error().status == 401) {
            platform::logging::info("notifications device no longer valid; forgotten");
            // No pause is needed: the next round finds no registration and idles, or finds a newer
            // one and polls with it.
            refused(app, generation);
            continue;
        }
        platform::logging::info("notifications poll failed: {}; again in {}s", result.error().text(), retry.count());
        // A sign-in or sign-out cuts this back-off short.
        wait_for_change(generation, retry);
        // Successive failures wait 2, 4, 8, 16, 32, then 60 s each time; only a successful poll
        // goes back to 2.
        retry = std::min(retry * 2, std::chrono::seconds(LAST_RETRY));
    }
}

namespace {

// Whether some window is visible and not minimized. Main thread only: it alone may look at windows.
bool window_in_view(shell::App& app) {
    for (const auto& label : app.window_labels()) {
        if (app.window_visible(label) && !app.window_minimized(label)) return true;
    }
    return false;
}

}  // namespace

void Notifications::deliver(shell::App& app, const Registration& registration, const api::DesktopPushBatch& batch) {
    // Read once, so one batch is shown uniformly even if the switch changes midway.
    const bool names = shows_names(app, registration.practitioner_id);
    for (const auto& message : batch.messages) show(app, message, names);
    if (!batch.messages.empty()) {
        set_badge(app, batch.unread);
        return;
    }
    // An empty batch: the main thread looks at the windows when it comes to it, and the poll goes on
    // without waiting for it.
    app.run_on_main([&app, badge = options_.outlets.badge, unread = batch.unread] {
        if (badge && !window_in_view(app)) badge(app, unread);
    });
}

void Notifications::refused(shell::App& app, std::uint64_t generation) {
    {
        std::lock_guard changing(changing_);
        {
            std::lock_guard lock(state_mutex_);
            // Compared and cleared under one hold of the state lock, which replace() could not
            // offer. If the poll began at generation 7 and a sign-in made it 8, the new
            // registration and its keychain entry stay.
            if (generation_ != generation) return;  // a sign-in or sign-out came first: it stands
            ++generation_;
            registration_.reset();
            changed_.notify_all();
        }
        entry_.remove();
    }
    set_badge(app, 0);
    announce(app);
}

void Notifications::show(shell::App& app, const api::DesktopPush& message, bool show_names) {
    const auto id = static_cast<std::int32_t>(next_id_.fetch_add(1));
    bool cleared = false;
    {
        std::lock_guard lock(routes_mutex_);
        // With 200 routes stored, the next notice empties the map and is then stored alone; the
        // shell is told to forget its notices once the lock is released.
        if (routes_.size() >= ROUTE_LIMIT) {
            routes_.clear();
            cleared = true;
        }
        // Stored before the notice is shown, so even an immediate click finds its route.
        routes_[id] = message.path;
    }
    if (cleared) app.forget_notices();
    platform::logging::info("notification {}", message.id);
    auto lang = app.state().try_get<platform::i18n::Lang>();
    auto shown = app.show_notice(shell::Notice{id, message.title, show_names ? message.body : message.body_without_name,
                                               platform::i18n::t(lang ? *lang : platform::i18n::Lang::En,
                                                                 platform::i18n::Key::OpenApp)});
    if (!shown) platform::logging::info("notification not shown: {}", shown.error());
}

void Notifications::clicked(shell::App& app, std::int32_t id) {
    std::string path;
    {
        std::lock_guard lock(routes_mutex_);
        auto it = routes_.find(id);
        if (it == routes_.end()) return;
        // Copied so that the outlets run without the routes lock. The route stays in the map, so
        // the same id can be opened again until the map is cleared.
        path = it->second;
    }
    // An unset site_address counts as a refusal, so a raw path never reaches open_window.
    auto url = options_.outlets.site_address ? options_.outlets.site_address(app, path) : std::nullopt;
    if (!url) {
        platform::logging::info("notification route refused");
        return;
    }
    if (!options_.outlets.open_window) return;
    if (auto opened = options_.outlets.open_window(app, *url); !opened) {
        platform::logging::info("notification window not opened: {}", opened.error());
    }
}

}  // namespace notifications
