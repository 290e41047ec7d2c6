/*
 * Keeps one status record for this computer's pairing and carries out pairing, unpairing,
 * revocation and the hourly check against the service. Work arrives from the shell and from
 * background threads, and status changes go through `update`, which compares under `status_mutex_`
 * and then hands a copy to the outlets. `pairing_mutex_` puts changes of the held token in
 * sequence, and it is taken before the status lock. Requests in `check_pairing` and `signed_in`
 * run outside that mutex, so a 401 is matched against the token that was sent before anything is
 * revoked.
 */
#include "workstation/workstation.h"

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/logging.h"
#include "offline_cache/offline_cache.h"
#include "platform/settings.h"
#include "platform/thread_name.h"
#include "shell/state.h"
#include "workstation/api_address.h"
#include "workstation/retry.h"

namespace workstation {

// The ordered JSON type keeps the keys in the order they are assigned below, so moving a line
// changes the output. An unset id or name is written as null, not left out.
std::string Status::serialize() const {
    auto optional_text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["paired"] = paired;
    j["autoPair"] = auto_pair;
    j["workstationId"] = optional_text(workstation_id);
    j["name"] = optional_text(name);
    j["readers"] = readers;
    j["printers"] = printers;
    // With the `replace` handler, invalid UTF-8 in a name or printer label becomes U+FFFD; the
    // default handler would throw from `dump`.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Workstation::Workstation(std::shared_ptr<session::Session> session, Status initial, Options options)
    : session_(std::move(session)), options_(std::move(options)), status_(std::move(initial)) {}

common::Expected<std::shared_ptr<Workstation>> Workstation::create(std::string_view api_base, bool auto_pair,
                                                                   Options options) {
    auto api = api::Api::create(api_base);
    if (!api) return common::unexpected(api.error());
    std::string account(api_base);
    // `options` is still read here, so it may only be moved from in the return statement below.
    token::Entry entry = options.keychain ? token::Entry(options.keychain, account) : token::entry(account);
    auto session = std::make_shared<session::Session>(std::move(*api), std::move(entry));

    Status initial;
    initial.paired = session->token().has_value();
    initial.auto_pair = auto_pair;
    platform::logging::info("workstation API {}, paired: {}", platform::logging::redact_url_if_needed(account), initial.paired);
    return std::make_shared<Workstation>(std::move(session), std::move(initial), std::move(options));
}

void Workstation::start(const std::shared_ptr<Workstation>& self, shell::App& app) {
    // The language is stored before the starters run, so work they launch already sees it through
    // `lang()`.
    if (auto lang = app.state().try_get<platform::i18n::Lang>()) self->lang_.store(*lang);
    if (self->options_.card_watcher) self->options_.card_watcher(self, app);
    if (self->options_.print_worker) self->options_.print_worker(self, app);
    try {
        // The thread is detached and never joined: its copy of `self` keeps the workstation alive,
        // but `app` is held by reference and must outlive the loop.
        std::thread([self, &app] {
            platform::name_this_thread("pair-check");
            run_hourly(*self->stop_, self->options_.clock, [&] { self->check_pairing(app); });
        }).detach();
    } catch (const std::system_error& e) {
        platform::logging::info("the pairing check cannot start: {}", e.what());
    }
}

Status Workstation::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void Workstation::update(shell::App& app, const std::function<void(Status&)>& change) {
    Status after;
    {
        std::lock_guard lock(status_mutex_);
        const Status before = status_;
        // `change` runs with the non-recursive `status_mutex_` held, so it must not call
        // `status()` or `update`.
        change(status_);
        // A repeated value ends here: a second report of 2 readers leaves the record equal and
        // calls neither outlet.
        if (status_ == before) return;
        after = status_;
    }
    if (options_.outlets.tray) options_.outlets.tray(app, after);
    if (options_.outlets.pages) options_.outlets.pages(app, after);
}

void Workstation::set_readers(shell::App& app, std::uint32_t readers) {
    update(app, [readers](Status& s) { s.readers = readers; });
}

void Workstation::set_last(shell::App& app, std::string line) {
    update(app, [&line](Status& s) { s.last = std::move(line); });
}

void Workstation::set_printers(shell::App& app, std::vector<std::string> labels) {
    update(app, [&labels](Status& s) { s.printers = std::move(labels); });
}

common::Expected<Status> Workstation::pair(shell::App& app, std::string_view typed) {
    // Trying the lock instead of waiting makes a second simultaneous attempt fail at once, while
    // the next lock does wait.
    std::unique_lock one_pairing(pairing_run_mutex_, std::try_to_lock);
    if (!one_pairing.owns_lock()) return common::unexpected("already_paired");
    // An unpairing or a revocation under way ends first.
    std::lock_guard pairing(pairing_mutex_);
    if (session_->token()) return common::unexpected("already_paired");

    const std::string code = api::pairing_code(typed);
    if (code.size() != 8) return common::unexpected("invalid_code");

    const auto name = options_.computer_name ? options_.computer_name() : api_address::computer_name();
    auto paired = session_->api.pair(code, name);
    if (!paired) {
        platform::logging::info("pairing failed: {}", paired.error());
        return common::unexpected(paired.error().code.value_or("pairing_failed"));
    }
    // The token is adopted before the status says paired, so a failed store returns its error with
    // the status untouched.
    if (auto stored = session_->adopt(paired->token); !stored) return common::unexpected(stored.error());
    platform::logging::info("paired");

    // `pairing_mutex_` is still held while the outlets run, so an outlet must not call `pair`,
    // `unpair` or `refused` on this thread.
    update(app, [&](Status& s) {
        s.paired = true;
        s.revoked = false;
        s.workstation_id = paired->workstation.id;
        s.name = paired->workstation.name;
    });
    return status();
}

void Workstation::unpair(shell::App& app) {
    std::lock_guard pairing(pairing_mutex_);
    // The service is told first because the request needs the token; a failed request does not
    // keep the token here.
    if (auto token = session_->token()) {
        if (auto done = session_->api.unpair(*token); !done) {
            platform::logging::info("revoking in Dovrel failed ({}); forgetting the token here", done.error());
        }
    }
    session_->forget();
    wipe_offline_cache(app);
    // Automatic pairing goes off before the status turns unpaired, so the first update shown can
    // still say paired with `autoPair` false.
    set_auto_pair(app, false);
    update(app, [](Status& s) {
        s.paired = false;
        s.workstation_id.reset();
        s.name.reset();
    });
}

bool Workstation::refused(shell::App& app, const std::string& sent_token) {
    std::lock_guard pairing(pairing_mutex_);
    // Comparing and forgetting happen under the same lock as the revocation, so no pairing can
    // slip in between.
    if (!session_->forget_if(sent_token)) return false;
    revoked_locked(app);
    return true;
}

void Workstation::revoked(shell::App& app) {
    std::lock_guard pairing(pairing_mutex_);
    revoked_locked(app);
}

// The caller must hold `pairing_mutex_`. `refused` already has it and would deadlock by calling
// `revoked`, which locks it again.
void Workstation::revoked_locked(shell::App& app) {
    // A pairing that finished after the refused token was dropped holds a token the service has not
    // refused: nothing is revoked then.
    if (session_->token()) return;
    platform::logging::info("this workstation was revoked in Dovrel");
    wipe_offline_cache(app);
    set_auto_pair(app, false);
    update(app, [](Status& s) {
        s.paired = false;
        s.revoked = true;
        s.workstation_id.reset();
        s.name.reset();
    });
}

void Workstation::allow_pairing(shell::App& app) {
    update(app, [](Status& s) { s.revoked = false; });
    set_auto_pair(app, true);
}

void Workstation::set_auto_pair(shell::App& app, bool auto_pair) {
    if (auto settings = app.state().try_get<SettingsState>()) {
        // The stored flag is the inverse: `auto_pair` true saves `workstation_declined` false. A
        // failed save is only logged, and the status below changes anyway.
        auto saved = settings->update([auto_pair](platform::settings::Settings& s) { s.workstation_declined = !auto_pair; });
        if (!saved) platform::logging::info("settings not saved: {}", saved.error());
    }
    update(app, [auto_pair](Status& s) { s.auto_pair = auto_pair; });
}

void Workstation::check_pairing(shell::App& app) {
    auto token = session_->token();
    if (!token) return;
    auto me = session_->api.me(*token);
    if (me) {
        update(app, [&](Status& s) {
            s.workstation_id = me->id;
            s.name = me->name;
        });
    } else if (me.error().status == 401) {
        refused(app, *token);
    } else {
        platform::logging::info("pairing check failed: {}", me.error());
    }
}

common::Status Workstation::signed_in(shell::App& app, const std::optional<std::string>& access_token) {
    auto token = session_->token();
    // Being unpaired counts as success, so callers get no error although nothing was sent.
    if (!token) return {};
    auto sent = retry::run(
        retry::POLICY, [&] { return session_->api.report_signed_in(*token, access_token); },
        [](const api::ApiError& e) { return e.retryable(); }, options_.clock.sleep);
    if (sent) {
        platform::logging::info("signed-in member {}", access_token ? "set" : "cleared");
        return {};
    }
    if (sent.error().status == 401) {
        // `refused` also returns false when another thread has already dropped this token. With no
        // token held the answer is still "revoked"; only a different token now in place reaches
        // the lines below.
        if (refused(app, *token) || !session_->token()) return common::unexpected("revoked");
        // A new pairing replaced the refused token: the computer stays paired.
        platform::logging::info("signed-in member not set: {}", sent.error());
        return common::unexpected(sent.error().code.value_or("HTTP 401"));
    }
    platform::logging::info("signed-in member not set: {}", sent.error());
    return common::unexpected(sent.error().code.value_or("offline"));
}

void Workstation::wipe_offline_cache(shell::App& app) {
    if (auto cache = app.state().try_get<offline_cache::OfflineCache>()) cache->wipe(std::nullopt);
}

void run_hourly(const Stop& stop, const Clock& clock, const std::function<void()>& check) {
    constexpr std::chrono::seconds PERIOD{3600};
    while (!stop.is_set()) {
        const auto began = clock.now();
        check();
        // The deadline counts from the start of the check: one that takes 40 seconds is followed
        // by a wait of 3560, so the checks do not drift later.
        if (!wait_until(clock, stop, began + PERIOD)) return;
    }
}

}  // namespace workstation
