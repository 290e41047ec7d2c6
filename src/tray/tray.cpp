#include "tray/tray.h"

#include <thread>
#include <vector>

#include "common/config.h"
#include "platform/logging.h"
#include "platform/settings.h"
#include "platform/thread_name.h"
#include "shell/executor.h"
#include "shell/state.h"
#include "windows/windows.h"
#include "workstation/strings.h"

namespace tray {
namespace {

using platform::i18n::Key;
using workstation::strings::Text;
using Entry = shell::TrayEntry;

platform::i18n::Lang language(shell::App& app) {
    auto lang = app.state().try_get<platform::i18n::Lang>();
    return lang ? *lang : platform::i18n::Lang::En;
}

std::shared_ptr<Services> services(shell::App& app) {
    auto s = app.state().try_get<Services>();
    return s ? s : std::make_shared<Services>();
}

UpdateStatus current_update(shell::App& app) {
    auto s = services(app);
    if (s->update_status) return s->update_status(app);
    return UpdateStatus{"unavailable", std::nullopt, common::config::VERSION};
}

Entry item(std::string id, std::string text, bool enabled = true) {
    return Entry{Entry::Kind::Item, std::move(id), std::move(text), enabled, false};
}
Entry separator() { return Entry{Entry::Kind::Separator, "", "", true, false}; }

// The confirm button's text: the unpair item's text without its trailing ellipses.
std::string without_ellipsis(std::string text) {
    constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026
    while (text.ends_with(ELLIPSIS)) text.resize(text.size() - ELLIPSIS.size());
    return text;
}

void unpair_on_own_thread(shell::App& app, std::shared_ptr<workstation::Workstation> ws) {
    try {
        std::thread([&app, ws] {
            platform::name_this_thread("tray-unpair");
            ws->unpair(app);
        }).detach();
    } catch (const std::system_error& e) {
        platform::logging::info("failed to spawn thread: {}", e.what());
    }
}

}  // namespace

Lines lines(platform::i18n::Lang lang, const workstation::Status& status) {
    namespace s = workstation::strings;
    Lines l;
    if (status.paired) l.title = s::fill(s::t(lang, Text::PairedAs), {{"name", status.name.value_or("")}});
    else if (status.revoked) l.title = s::t(lang, Text::Revoked);
    else l.title = s::t(lang, Text::NotPairedYet);
    l.reader = s::t(lang, status.readers >= 1 ? Text::ReaderReady : Text::NoReader);
    if (status.printers.empty()) {
        l.printer = s::t(lang, Text::NoPrinter);
    } else {
        std::string names;
        for (const auto& p : status.printers) names += (names.empty() ? "" : ", ") + p;
        l.printer = s::fill(s::t(lang, Text::PrinterName), {{"name", names}});
    }
    l.card = status.last ? *status.last : s::t(lang, Text::NoCardYet);
    l.pairing = s::t(lang, status.paired ? Text::UnpairItem : Text::ConnectItem);
    l.tooltip = "Dovrel · " + l.title;
    return l;
}

std::string update_text(platform::i18n::Lang lang, const UpdateStatus& status) {
    std::optional<Key> key;
    if (status.phase == "downloading") key = Key::Downloading;
    else if (status.phase == "ready") key = Key::RestartToUpdate;
    else if (status.phase == "installing") key = Key::Installing;
    if (!key) return "Dovrel " + status.current;
    return workstation::strings::fill(platform::i18n::t(lang, *key), {{"version", status.version.value_or("")}});
}

common::Status create(shell::App& app) {
    namespace s = workstation::strings;
    const auto lang = language(app);
    bool at_login = true;
    if (auto settings = app.state().try_get<SettingsState>())
        at_login = settings->read([](const platform::settings::Settings& v) { return v.open_window_at_login; });

    shell::TraySpec spec;
    spec.id = "dovrel";
    spec.icon = "dovrel-tray-symbolic";
    spec.title = "Dovrel";
    spec.entries = {
        item("", "", false),
        item("", s::t(lang, Text::NoReader), false),
        item("", s::t(lang, Text::NoPrinter), false),
        item("", s::t(lang, Text::NoCardYet), false),
        separator(),
        item("tray_open", platform::i18n::t(lang, Key::OpenApp)),
        item("tray_pairing", ""),
        separator(),
        Entry{Entry::Kind::Check, "tray_open_at_login", platform::i18n::t(lang, Key::OpenWindowAtLogin), true, at_login},
        item("tray_log", s::t(lang, Text::OpenLog)),
        separator(),
        item("tray_update", update_text(lang, current_update(app)), false),
        item("quit", platform::i18n::t(lang, Key::QuitApp)),
    };
    if (auto made = app.create_tray(spec); !made) return made;
    app.add_menu_listener([&app](const std::string& id) { on_event(app, id); });
    app.state().manage(std::make_shared<Items>());
    if (auto ws = app.state().try_get<workstation::Workstation>()) show_workstation(app, ws->status());
    return {};
}

void show_workstation(shell::App& app, const workstation::Status& status) {
    Lines l = lines(language(app), status);
    app.post([&app, l = std::move(l)] {
        if (!app.state().try_get<Items>()) return;
        app.set_tray_text(Items::title, l.title);
        app.set_tray_text(Items::reader, l.reader);
        app.set_tray_text(Items::printer, l.printer);
        app.set_tray_text(Items::card, l.card);
        app.set_tray_text(Items::pairing, l.pairing);
        app.set_tray_title(l.tooltip);
    });
}

void show_update(shell::App& app, const UpdateStatus& status) {
    std::string text = update_text(language(app), status);
    const bool enabled = status.phase == "ready";
    app.post([&app, text = std::move(text), enabled] {
        if (!app.state().try_get<Items>()) return;
        app.set_tray_text(Items::update, text);
        app.set_tray_enabled(Items::update, enabled);
    });
}

void on_event(shell::App& app, const std::string& id) {
    if (id == "quit") {
        auto s = services(app);
        if (s->quit) s->quit(app);
        else app.exit(0);
    } else if (id == "tray_open") {
        windows::show_main(app);
    } else if (id == "tray_pairing") {
        pairing(app);
    } else if (id == "tray_open_at_login") {
        toggle_open_at_login(app);
    } else if (id == "tray_log") {
        open_log(app);
    } else if (id == "tray_update") {
        restart_to_update(app);
    }
}

void pairing(shell::App& app) {
    namespace s = workstation::strings;
    auto ws = app.state().try_get<workstation::Workstation>();
    if (!ws) return;
    if (!ws->status().paired) {
        ws->allow_pairing(app);
        windows::show_main(app);
        return;
    }
    const auto lang = language(app);
    shell::Question question{"Dovrel", s::t(lang, Text::UnpairQuestion),
                             without_ellipsis(s::t(lang, Text::UnpairItem)), s::t(lang, Text::Cancel)};
    app.ask(question, [&app, ws](bool confirmed) {
        if (confirmed) unpair_on_own_thread(app, ws);
    });
}

void toggle_open_at_login(shell::App& app) {
    auto settings = app.state().try_get<SettingsState>();
    if (!settings) return;
    auto saved = settings->update([](platform::settings::Settings& v) { v.open_window_at_login = !v.open_window_at_login; });
    if (!saved) platform::logging::info("settings not saved: {}", saved.error());
}

void open_log(shell::App& app) {
    windows::reveal(app, platform::logging::log_file(), [](common::Status shown) {
        if (!shown) platform::logging::info("log folder not opened: {}", shown.error());
    });
}

void restart_to_update(shell::App& app) {
    auto s = services(app);
    if (!s->install_and_restart) return;
    // It checks with the service first: on the service's pool, never holding up a task.
    app.executor().spawn_service([&app, s] { s->install_and_restart(app); });
}

}  // namespace tray
