/*
 * Passes the bridge's calls on to the offline cache, the workstation, the notifications and the
 * updates. Status objects become text here through serialize(), so the callers deal in strings and
 * need not know the types behind them. Errors go back with the text they came with, and no adapter
 * method takes a lock of its own.
 */
#include "bridge/services.h"

#include "notifications/notifications.h"
#include "offline_cache/offline_cache.h"
#include "shell/state.h"
#include "updates/updates.h"
#include "workstation/workstation.h"

namespace bridge {

std::optional<std::string> OfflineCacheAdapter::read() { return cache_->read(); }

common::Status OfflineCacheAdapter::write(nlohmann::json cache) { return cache_->write(cache); }

// An absent member is handed on as it is; the cache decides what that means.
void OfflineCacheAdapter::wipe(const std::optional<std::string>& member) { cache_->wipe(member); }

std::string WorkstationAdapter::status() { return ws_->status().serialize(); }

common::Expected<std::string> WorkstationAdapter::pair(shell::App& app, const std::string& code) {
    auto paired = ws_->pair(app, code);
    // The two results hold different value types, so the error is wrapped anew and only a success
    // is serialized.
    if (!paired) return common::unexpected(paired.error());
    return paired->serialize();
}

common::Status WorkstationAdapter::signed_in(shell::App& app, const std::optional<std::string>& access_token) {
    return ws_->signed_in(app, access_token);
}

// This call is given no app, unlike the other notification calls, so the adapter's own app_ is
// used.
std::string NotificationsAdapter::status() { return n_->status(app_).serialize(); }

common::Expected<std::string> NotificationsAdapter::signed_in(shell::App& app, const Registration& r) {
    // The fields are passed by position, so this order must stay in step with the notifications
    // type.
    auto status = n_->signed_in(app, notifications::Registration{r.token, r.practitioner_id, r.language});
    if (!status) return common::unexpected(status.error());
    return status->serialize();
}

void NotificationsAdapter::signed_out(shell::App& app) { n_->signed_out(app); }

common::Expected<std::string> NotificationsAdapter::set_show_names(shell::App& app, bool show) {
    auto status = n_->set_show_names(app, show);
    if (!status) return common::unexpected(status.error());
    return status->serialize();
}

std::string UpdatesAdapter::status() { return updates_->status().serialize(); }

common::Status UpdatesAdapter::install_and_restart(shell::App& app) { return updates_->install_and_restart(app); }

}  // namespace bridge
