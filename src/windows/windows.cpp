#include "windows/windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>

#include <gio/gio.h>

#include "platform/logging.h"
#include "platform/settings.h"
#include "shell/executor.h"
#include "shell/state.h"
#include "common/site.h"
#include "menu/menu.h"
#include "windows/route.h"

namespace windows {

namespace {

void on_load_finished(shell::App& app, const std::string& label, const std::string& url_text) {
    auto url = common::url::parse(url_text);
    if (!url || !is_print_ready(*url)) return;
    // Every finished load (a reload too) prints again; nothing marks a page as printed.
    app.executor().after(std::chrono::milliseconds(PRINT_DELAY_MS), [&app, label] {
        app.print(label, [](const std::string& error) { platform::logging::info("print failed: {}", error); });
    });
}

// A navigation or pop-up to another site that no user action asked for.
void log_blocked(const common::url::Url& url) {
    platform::logging::info("navigation to another site blocked (no user action): {}",
                            platform::logging::redact_url(url.href()));
}

void reload_ended(shell::App& app, WebProcessReloads& reloads, const std::string& label, const std::string& reason,
                  std::chrono::steady_clock::time_point at) {
    platform::logging::info("web process of window {} ended ({}); reloading its page", label, reason);
    reloads.last[label] = at;
    app.reload(label);
}

}  // namespace

void on_web_process_ended(shell::App& app, const std::string& label, const std::string& reason,
                          std::chrono::steady_clock::time_point now) {
    auto& state = app.state();
    if (!state.try_get<WebProcessReloads>()) state.manage(std::make_shared<WebProcessReloads>());
    auto& reloads = *state.try_get<WebProcessReloads>();
    auto last = reloads.last.find(label);
    if (last == reloads.last.end() || now - last->second >= WEB_PROCESS_RELOAD_GAP) {
        reloads.due.erase(label);  // a reload still waiting would come right after this one
        return reload_ended(app, reloads, label, reason, now);
    }
    // Reloaded once the gap has passed: nothing else may, and the window would stay blank for good.
    const auto due = last->second + WEB_PROCESS_RELOAD_GAP;
    platform::logging::info("web process of window {} ended ({}); reloading its page in {} s", label, reason,
                            std::chrono::ceil<std::chrono::seconds>(due - now).count());
    if (!reloads.due.emplace(label, due).second) return;  // one waits already
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    const auto timer = app.executor().after(delay, [&app, label, reason, due] {
        app.post([&app, label, reason, due] {
            auto& reloads = *app.state().try_get<WebProcessReloads>();
            auto waiting = reloads.due.find(label);
            if (waiting == reloads.due.end() || waiting->second != due) return;  // loaded or reloaded since
            reloads.due.erase(waiting);
            if (!app.has_window(label)) {
                reloads.last.erase(label);
                return;
            }
            reload_ended(app, reloads, label, reason, due);
        });
    });
    if (!timer) reloads.due.erase(label);  // the app is quitting
}

void on_load_committed(shell::App& app, const std::string& label, std::chrono::steady_clock::time_point now) {
    auto reloads = app.state().try_get<WebProcessReloads>();
    if (!reloads || !reloads->due.erase(label)) return;
    // The page is back without the waiting reload, which would throw away what the user does in it now.
    reloads->last[label] = now;
}

common::Status open_uri(shell::App& app, const std::string& uri) {
    if (auto opener = app.state().try_get<Opener>(); opener && opener->open_uri) return opener->open_uri(uri);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "the system could not open the address";
    if (error) g_error_free(error);
    return common::unexpected(std::move(text));
}

shell::WindowHooks hooks(shell::App& app, const common::url::Url& site) {
    shell::WindowHooks h;
    h.navigation = [&app, site](const std::string&, const shell::Navigation& nav) {
        // WebKitGTK does not say which frame navigates, so frames inside a page follow the same rules: a
        // frame of another site is blocked like a scripted top-level navigation to it.
        auto url = common::url::parse(nav.url);
        if (!url) {
            platform::logging::info("navigation refused: {}", platform::logging::redact_url(nav.url));
            return shell::Decision::Ignore;
        }
        switch (on_navigation(*url, site, nav.user_gesture)) {
            case Navigation::Allow: return shell::Decision::Allow;
            case Navigation::OpenExternal: open_external(app, *url); return shell::Decision::Ignore;
            case Navigation::Block: log_blocked(*url); return shell::Decision::Ignore;
            case Navigation::Refuse:
                platform::logging::info("navigation refused: {}", platform::logging::redact_url(url->href()));
                return shell::Decision::Ignore;
        }
        return shell::Decision::Ignore;
    };
    h.new_window = [&app, site](const std::string& opener, const shell::Navigation& nav,
                                const shell::PopupFeatures& features) -> std::optional<std::string> {
        auto url = common::url::parse(nav.url);
        if (!url) return std::nullopt;
        switch (on_new_window(*url, site, nav.user_gesture)) {
            case NewWindow::Open: {
                // An empty window, the opener's pop-up: WebKit loads the request into it, so a form's
                // method and body and the page's window.opener are kept.
                const std::string label = next_label();
                // WebKit does not load a data: document into a page's pop-up (a page may not navigate a top
                // frame to one): such a window loads it itself, without opener.
                const bool data = url->scheme() == "data";
                shell::PopupFeatures popup = features;
                popup.opener = data ? std::nullopt : std::optional<std::string>(opener);
                if (auto built = build(app, label, data ? url->href() : "about:blank", popup, true); !built) {
                    platform::logging::info("new window failed: {}", built.error());
                    return std::nullopt;
                }
                if (data) return std::nullopt;
                return label;
            }
            case NewWindow::OpenExternal: open_external(app, *url); return std::nullopt;
            case NewWindow::Block: log_blocked(*url); return std::nullopt;
            case NewWindow::Refuse: return std::nullopt;
        }
        return std::nullopt;
    };
    h.load_finished = [&app](const std::string& label, const std::string& url) {
        on_load_finished(app, label, url);
    };
    h.title_changed = [&app](const std::string& label, const std::string& title) {
        app.set_title(label, title);
        menu::refresh_window_list(app);
    };
    h.download_started = [&app](const std::string& label, const shell::DownloadStarted& event) {
        return on_download(app, label, event);
    };
    h.download_ended = [&app](const std::string& label, const shell::DownloadEnded& event) {
        on_download(app, label, event);
    };
    h.load_committed = [&app](const std::string& label) {
        on_load_committed(app, label, std::chrono::steady_clock::now());
    };
    h.web_process_ended = [&app](const std::string& label, const std::string& reason) {
        on_web_process_ended(app, label, reason, std::chrono::steady_clock::now());
    };
    return h;
}

common::Status build(shell::App& app, const std::string& label, const std::string& url,
                     const std::optional<shell::PopupFeatures>& features, bool visible) {
    auto site = app.state().try_get<common::Site>();
    if (!site) return common::unexpected("the site address is not known");
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = "Dovrel";
    spec.width = 1280;
    spec.height = 820;
    spec.min_width = 375;
    spec.min_height = 600;
    spec.visible = visible;
    spec.zoom_hotkeys = true;
    if (features) {
        if (features->x && features->y) {
            spec.x = features->x;
            spec.y = features->y;
        }
        if (features->width && features->height) {
            spec.width = *features->width;
            spec.height = *features->height;
        }
        spec.opener = features->opener;
    }
    spec.hooks = hooks(app, site->url);
    if (auto built = app.build_window(spec); !built) return built;
    // The zoom last set on any window applies to every new one.
    if (auto state = app.state().try_get<SettingsState>()) {
        const double zoom = normalize_zoom(state->read([](const platform::settings::Settings& s) { return s.zoom; }));
        if (std::abs(zoom - 1.0) > ZOOM_EPSILON) set_zoom(app, label, zoom);
    }
    menu::refresh_window_list(app);
    return {};
}

common::Expected<std::string> open(shell::App& app, const std::string& url) {
    const std::string label = next_label();
    common::Status built;
    if (app.on_main_thread()) {
        built = build(app, label, url, std::nullopt, true);
    } else {
        auto done = std::make_shared<std::promise<common::Status>>();
        auto result = done->get_future();
        app.post([&app, label, url, done] { done->set_value(build(app, label, url, std::nullopt, true)); });
        try {
            built = result.get();
        } catch (const std::future_error&) {  // the event loop ended before it built the window
            built = common::unexpected("the window was not built: the app is quitting");
        }
    }
    if (!built) return common::unexpected(built.error());
    app.focus_window(label);
    return label;
}

void reveal(shell::App& app, const std::string& path, std::function<void(common::Status)> done) {
    if (auto opener = app.state().try_get<Opener>(); opener && opener->reveal) return done(opener->reveal(path));
    // The call's answer comes through the main loop, so it is made there.
    app.run_on_main([&app, path, done = std::move(done)]() mutable {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        auto open_folder = [&app, path](const std::function<void(common::Status)>& done) {
            char* folder = g_path_get_dirname(path.c_str());
            char* uri = g_filename_to_uri(folder, nullptr, nullptr);
            done(uri ? open_uri(app, uri) : common::Status(common::unexpected("not a folder: " + std::string(folder))));
            g_free(uri);
            g_free(folder);
        };
        char* uri = bus ? g_filename_to_uri(path.c_str(), nullptr, &error) : nullptr;
        if (!uri) {
            g_clear_error(&error);
            if (bus) g_object_unref(bus);
            return open_folder(done);
        }
        const char* uris[] = {uri, nullptr};
        struct Pending {
            std::function<void(const std::function<void(common::Status)>&)> open_folder;
            std::function<void(common::Status)> done;
        };
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, REVEAL_TIMEOUT_MS,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    g_variant_unref(reply);
                    return pending->done({});
                }
                platform::logging::info("file manager: {}", error ? error->message : "no answer");
                g_clear_error(&error);
                pending->open_folder(pending->done);
            },
            new Pending{open_folder, std::move(done)});
        g_free(uri);
        g_object_unref(bus);
    });
}

void show_main(shell::App& app) {
    app.show_window("main");
    app.unminimize_window("main");
    app.focus_window("main");
}

void open_external(shell::App& app, const common::url::Url& url) {
    platform::logging::info("external: {}", platform::logging::redact_url(url.href()));
    auto opened = open_uri(app, url.href());
    if (!opened) platform::logging::info("external open failed: {}", opened.error());
}

std::optional<std::string> focused(shell::App& app) { return app.focused_window(); }

}  // namespace windows
