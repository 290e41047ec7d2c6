#include "bridge/services.h"

#include "common/config.h"
#include "notifications/notifications.h"
#include "offline_cache/offline_cache.h"
#include "shell/state.h"
#include "updates/updates.h"
#include "workstation/workstation.h"

namespace bridge {

std::string StandInWorkstation::status() {
    return nlohmann::ordered_json{{"paired", false},       {"autoPair", auto_pair_}, {"workstationId", nullptr},
                                  {"name", nullptr},       {"readers", 0},          {"printers", nlohmann::json::array()}}
        .dump();
}

common::Expected<std::string> StandInWorkstation::pair(shell::App&, const std::string&) {
    return common::unexpected(NOT_AVAILABLE);
}

std::string StandInNotifications::status() {
    return R"({"registered":false,"practitionerId":null,"language":null,"showNames":true})";
}

common::Expected<std::string> StandInNotifications::signed_in(shell::App&, const Registration&) {
    return common::unexpected(NOT_AVAILABLE);
}

common::Expected<std::string> StandInNotifications::set_show_names(shell::App&, bool) {
    return common::unexpected("not signed in");
}

common::Status StandInOfflineCache::write(nlohmann::json) { return common::unexpected("no member signed in"); }

std::string StandInUpdates::status() {
    return nlohmann::ordered_json{{"state", "unavailable"}, {"current", common::config::VERSION}, {"version", nullptr}}.dump();
}

common::Status StandInUpdates::install_and_restart(shell::App&) {
    return common::unexpected("this build has no update key");
}

std::optional<std::string> OfflineCacheAdapter::read() { return cache_->read(); }

common::Status OfflineCacheAdapter::write(nlohmann::json cache) { return cache_->write(cache); }

void OfflineCacheAdapter::wipe(const std::optional<std::string>& member) { cache_->wipe(member); }

std::string WorkstationAdapter::status() { return ws_->status().serialize(); }

common::Expected<std::string> WorkstationAdapter::pair(shell::App& app, const std::string& code) {
    auto paired = ws_->pair(app, code);
    if (!paired) return common::unexpected(paired.error());
    return paired->serialize();
}

common::Status WorkstationAdapter::signed_in(shell::App& app, const std::optional<std::string>& access_token) {
    return ws_->signed_in(app, access_token);
}

std::string NotificationsAdapter::status() { return n_->status(app_).serialize(); }

common::Expected<std::string> NotificationsAdapter::signed_in(shell::App& app, const Registration& r) {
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

void register_stand_ins(shell::App& app, bool auto_pair) {
    auto& state = app.state();
    if (!state.try_get<WorkstationCommands>()) {
        state.manage<WorkstationCommands>(std::make_shared<StandInWorkstation>(auto_pair));
    }
    if (!state.try_get<NotificationsCommands>()) {
        state.manage<NotificationsCommands>(std::make_shared<StandInNotifications>());
    }
    if (!state.try_get<OfflineCacheCommands>()) {
        state.manage<OfflineCacheCommands>(std::make_shared<StandInOfflineCache>());
    }
    if (!state.try_get<UpdatesCommands>()) state.manage<UpdatesCommands>(std::make_shared<StandInUpdates>());
}

}  // namespace bridge
