/*
 * Wires the application together in one pass through run. The permission gate, listeners and menu
 * come first; then the services are built on one shared API address and registered both as
 * themselves and behind the bridge's command interfaces. Status flows outward through outlet
 * callbacks to the pages and the tray, while page commands are reached through the adapters. The
 * tray, the service starts and the main window come last, since they depend on what was registered
 * or built before.
 */
#include "app/setup.h"

#include "bridge/events.h"
#include "bridge/external.h"
#include "bridge/services.h"
#include "app/handlers.h"
#include "app/links.h"
#include "platform/logging.h"
#include "notifications/notifications.h"
#include "offline_cache/offline_cache.h"
#include "common/site.h"
#include "common/config.h"
#include "menu/menu.h"
#include "tray/tray.h"
#include "shell/state.h"
#include "windows/badge.h"
#include "updates/updates.h"
#include "windows/windows.h"
#include "workstation/api_address.h"
#include "workstation/workstation.h"
#include "workstation/posting.h"
#include "workstation/print_station.h"

namespace app::setup {
namespace {

// The update status as the tray shows it.
tray::UpdateStatus tray_update_status(const updates::Status& status) {
    return tray::UpdateStatus{std::string(updates::word(status.state)), status.version, status.current};
}

}  // namespace

namespace {

notifications::Options notifications_options() {
    notifications::Options options;
    options.outlets.pages = [](shell::App& app, const notifications::Status& status) {
        bridge::announce_notifications(app, status.serialize());
    };
    options.outlets.badge = [](shell::App& app, std::uint32_t count) { windows::badge::set(app, count); };
    options.outlets.site_address = [](shell::App& app, const std::string& path) -> std::optional<std::string> {
        auto site = app.state().try_get<common::Site>();
        // Without a registered Site no address can be formed, and nullopt tells the caller so.
        if (!site) return std::nullopt;
        return bridge::site_path(site->url, path);
    };
    options.outlets.open_window = [](shell::App& app, const std::string& url) -> common::Status {
        auto opened = windows::open(app, url);
        // The value windows::open returns on success is dropped, as the outlet reports only
        // success or the error.
        if (!opened) return common::unexpected(opened.error());
        return {};
    };
    return options;
}

}  // namespace

common::Status run(shell::App& app, const Inputs& inputs, bridge::permissions::Authority& authority) {
    // The pages' permissions: the site's pages, then the start page in "main".
    if (auto added = authority.add(bridge::permissions::site_capability(inputs.site)); !added) return added;
    if (auto added = authority.add(bridge::permissions::start_capability()); !added) return added;
    // The gate keeps a reference to authority, so the caller's object must live as long as the app
    // can make calls. Both capabilities are added before the gate is installed.
    app.set_permission_gate([&authority](const shell::Call& call) {
        return authority.check(call.command, call.window, call.frame_url);
    });

    // Deep links.
    shell::Listeners listeners = app::handlers::listeners(app);
    // This must be set before the listeners are moved into the app on the next line.
    listeners.open_urls = [&app](const std::string& payload) { app::links::on_open_urls(app, payload); };
    app.set_listeners(std::move(listeners));

    // The application menu and its spelling submenu.
    app.state().manage(std::make_shared<menu::Services>(menu::Services{
        .quit = updates::quit,
    }));
    auto menus = menu::build(app);
    if (!menus) return common::unexpected(menus.error());
    if (auto installed = app.set_menubar(*menus); !installed) return installed;
    menu::add_spelling_menu(app);

    // The API address.
    auto api = workstation::api_address::api_url(inputs.site);
    // fatal ends the process, so the dereference below it only happens with a value. The same
    // holds for the workstation and notifications checks.
    if (!api) shell::fatal("the workstation cannot start: " + api.error());
    // A reference into the local api, valid until run returns; callbacks that outlive run must not
    // capture it.
    const std::string& api_url = *api;

    // The services, registered in this order.
    workstation::Options workstation_options;
    workstation_options.card_watcher = workstation::card_watcher();
    workstation_options.print_worker = workstation::print_worker();
    workstation_options.outlets.tray = tray::show_workstation;
    workstation_options.outlets.pages = [](shell::App& app, const workstation::Status& status) {
        bridge::announce_workstation(app, status.serialize());
    };
    // From here the local variable has the namespace's name. Lookup before "::" ignores variables,
    // so workstation::Workstation still means the type and *workstation the created service;
    // notifications and updates work alike.
    auto workstation = workstation::Workstation::create(api_url, inputs.auto_pair, std::move(workstation_options));
    if (!workstation) shell::fatal("the workstation cannot start: " + workstation.error());
    app.state().manage(*workstation);
    // The adapter wraps the instance registered above, so page commands and native code act on the
    // same service. The template argument registers it under the interface type rather than the
    // adapter's own.
    app.state().manage<bridge::WorkstationCommands>(std::make_shared<bridge::WorkstationAdapter>(*workstation));

    auto cache = offline_cache::OfflineCache::for_api(api_url);
    app.state().manage(cache);
    app.state().manage<bridge::OfflineCacheCommands>(std::make_shared<bridge::OfflineCacheAdapter>(cache));

    auto notifications = notifications::Notifications::create(api_url, notifications_options());
    if (!notifications) shell::fatal("notifications cannot start: " + notifications.error());
    app.state().manage(*notifications);
    app.state().manage<bridge::NotificationsCommands>(
        std::make_shared<bridge::NotificationsAdapter>(*notifications, app));
    // The listener outlives run, so it holds its own copy of the service handle in n. The inner
    // lambda may capture by reference because on_notification_action calls it before returning and
    // doesn't store it.
    app.set_notice_listener([&app, n = *notifications](const std::string& action, std::optional<std::int32_t> id) {
        app::handlers::on_notification_action(action, id, [&](std::int32_t clicked) { n->clicked(app, clicked); });
    });

    updates::Outlets update_outlets;
    update_outlets.tray = [](shell::App& app, const updates::Status& status) {
        tray::show_update(app, tray_update_status(status));
    };
    update_outlets.pages = [](shell::App& app, const updates::Status& status) {
        bridge::announce_update(app, status.serialize());
    };
    auto updates = updates::Updates::create(api_url, updates::Updates::build_options(std::move(update_outlets)));
    // Updates has no failure check, as create's result is used directly as the service handle. The
    // tray callbacks below capture copies of that handle, so they don't depend on this local.
    app.state().manage(updates);
    app.state().manage<bridge::UpdatesCommands>(std::make_shared<bridge::UpdatesAdapter>(updates));

    // The tray, once the services exist.
    app.state().manage(std::make_shared<tray::Services>(tray::Services{
        .update_status = [updates](shell::App&) { return tray_update_status(updates->status()); },
        .quit = updates::quit,
        .install_and_restart = [updates](shell::App& app) { (void)updates->install_and_restart(app); },
    }));
    // A tray error returns before any start call, leaving the services registered but not started.
    if (auto made = tray::create(app); !made) return made;

    // Start the services.
    workstation::Workstation::start(*workstation, app);
    // Starting waits until the tray exists, since service status may be sent to it. The offline
    // cache has no start step here.
    notifications::Notifications::start(*notifications, app);
    updates::Updates::start(updates, app);

    // The main window on the start page.
    return windows::build(app, "main", shell::START_PAGE_URL, std::nullopt, inputs.show_window);
}

}  // namespace app::setup
