/*
 * Builds the translated application menus and carries out the entries that belong to the program
 * itself. Own entries carry a string id which comes back through on_event; standard entries carry
 * a shell action instead and have no id. What the functions share lives in the app's managed
 * state: the language, the site address, an optional quit hook and the window list. build must
 * come before add_spelling_menu, which extends the Edit menu, and before the first useful rebuild
 * of the window list, whose state it registers.
 */
#include "menu/menu.h"

#include <algorithm>

#include "bridge/external.h"
#include "common/site.h"
#include "platform/i18n.h"
#include "platform/logging.h"
#include "platform/user_defaults.h"
#include "shell/state.h"
#include "windows/windows.h"

namespace menu {
namespace {

using platform::i18n::Key;
using Kind = shell::MenuEntry::Kind;

// Falls back to English when no language has been registered, so callers need no check of their
// own.
platform::i18n::Lang language(shell::App& app) {
    auto lang = app.state().try_get<platform::i18n::Lang>();
    return lang ? *lang : platform::i18n::Lang::En;
}

// The id has to match a string compared in on_event or on_focused; one that matches nothing there
// falls through without effect or log line.
shell::MenuEntry own(platform::i18n::Lang lang, Key key, std::string id, std::vector<std::string> accels = {}) {
    shell::MenuEntry e;
    e.kind = Kind::Own;
    e.id = std::move(id);
    e.text = platform::i18n::t(lang, key);
    e.accels = std::move(accels);
    return e;
}

shell::MenuEntry standard(platform::i18n::Lang lang, Key key, shell::StandardAction action,
                          std::vector<std::string> accels = {}) {
    shell::MenuEntry e;
    e.kind = Kind::Standard;
    e.text = platform::i18n::t(lang, key);
    e.standard = action;
    e.accels = std::move(accels);
    return e;
}

shell::MenuEntry separator() {
    shell::MenuEntry e;
    e.kind = Kind::Separator;
    return e;
}

// A registered quit hook takes over completely; the direct exit with code 0 is reached only when
// the state is absent or its hook is empty.
void quit(shell::App& app) {
    auto services = app.state().try_get<Services>();
    if (services && services->quit) return services->quit(app);
    app.exit(0);
}

// The ids that act on the window with the keyboard focus.
void on_focused(shell::App& app, const std::string& label, const std::string& id, const common::url::Url& site) {
    if (id == "back") {
        app.eval(label, "history.back()");
    } else if (id == "forward") {
        app.eval(label, "history.forward()");
    } else if (id == "reload") {
        app.reload(label);
    } else if (id == "print") {
        // The shell's print dialog, not the page's window.print(), which the page may redefine or silence.
        app.print(label, [](const std::string& error) { platform::logging::info("print failed: {}", error); });
    } else if (id == "help") {
        // The address is built from the configured site, not from the page the window shows; if
        // none results, the window stays where it is.
        if (auto help = bridge::site_path(site, "/help")) app.navigate(label, *help);
    } else if (id == "zoom_in") {
        // set_zoom takes an absolute factor, so the step is added to this window's own current
        // zoom; 1.0 is the actual size.
        windows::set_zoom(app, label, windows::zoom_of(app, label) + ZOOM_STEP);
    } else if (id == "zoom_out") {
        windows::set_zoom(app, label, windows::zoom_of(app, label) - ZOOM_STEP);
    } else if (id == "zoom_reset") {
        windows::set_zoom(app, label, 1.0);
    }
}

}  // namespace

common::Expected<std::vector<shell::Menu>> build(shell::App& app) {
    using SA = shell::StandardAction;
    const auto lang = language(app);
    auto title = [&](Key key) { return std::string(platform::i18n::t(lang, key)); };

    std::vector<shell::Menu> menus;
    menus.push_back({title(Key::File),
                     {own(lang, Key::NewWindow, "new_window", {"<Primary>n"}), separator(),
                      own(lang, Key::Print, "print", {"<Primary>p"}), separator(),
                      standard(lang, Key::CloseWindow, SA::CloseWindow, {"<Primary>w"}), separator(),
                      own(lang, Key::QuitApp, "quit", {"<Primary>q"})}});
    // add_spelling_menu finds this menu again by its translated title, so both must see the same
    // language.
    menus.push_back({title(Key::Edit),
                     {standard(lang, Key::Undo, SA::Undo, {"<Primary>z"}),
                      standard(lang, Key::Redo, SA::Redo, {"<Primary><Shift>z"}), separator(),
                      standard(lang, Key::Cut, SA::Cut, {"<Primary>x"}),
                      standard(lang, Key::Copy, SA::Copy, {"<Primary>c"}),
                      standard(lang, Key::Paste, SA::Paste, {"<Primary>v"}),
                      standard(lang, Key::SelectAll, SA::SelectAll, {"<Primary>a"})}});
    // Zooming in has two accelerators because on many keyboards plus is the shifted equals key,
    // and either should work.
    menus.push_back({title(Key::View),
                     {own(lang, Key::ReloadPage, "reload", {"<Primary>r"}),
                      own(lang, Key::Back, "back", {"<Primary>bracketleft"}),
                      own(lang, Key::Forward, "forward", {"<Primary>bracketright"}), separator(),
                      own(lang, Key::ActualSize, "zoom_reset", {"<Primary>0"}),
                      own(lang, Key::ZoomIn, "zoom_in", {"<Primary>equal", "<Primary>plus"}),
                      own(lang, Key::ZoomOut, "zoom_out", {"<Primary>minus"}), separator(),
                      standard(lang, Key::FullScreen, SA::FullScreen, {"F11"})}});
    shell::Menu window{title(Key::Window),
                       {standard(lang, Key::Minimize, SA::Minimize), standard(lang, Key::Zoom, SA::Zoom),
                        standard(lang, Key::BringAllToFront, SA::BringAllToFront)}};
    window.window_list = true;
    menus.push_back(std::move(window));
    menus.push_back({title(Key::Help),
                     {own(lang, Key::AppHelp, "help"), separator(), standard(lang, Key::AboutApp, SA::About)}});

    // Until this state exists, rebuild_window_list returns at its first check and leaves the
    // shell's list alone.
    app.state().manage(std::make_shared<WindowList>());
    return menus;
}

void add_spelling_menu(shell::App& app) {
    // A call from another thread is dropped, not passed on to the main one.
    if (!app.on_main_thread()) return;
    const auto lang = language(app);
    // Of the spelling entries only "check spelling while typing" has a WebKitGTK counterpart.
    shell::MenuEntry typing;
    typing.kind = Kind::Toggle;
    typing.id = "spell_checking";
    typing.text = platform::i18n::t(lang, Key::CheckWhileTyping);
    // A setting never stored counts as on, the same default main.cpp gives the shell at start-up.
    typing.checked = platform::user_defaults::get_bool(platform::user_defaults::SPELL_CHECKING).value_or(true);
    // The change takes effect before it is saved, so a failed save costs only its memory for the
    // next start. The callback outlives this function and holds a reference, so the app must
    // outlive the menu entry.
    typing.toggled = [&app](bool enabled) {
        app.set_spell_checking(enabled);
        if (auto saved = platform::user_defaults::set_bool(platform::user_defaults::SPELL_CHECKING, enabled); !saved)
            platform::logging::info("user defaults not saved: {}", saved.error());
    };
    shell::MenuEntry spelling;
    spelling.kind = Kind::Submenu;
    spelling.text = platform::i18n::t(lang, Key::SpellingAndGrammar);
    spelling.entries.push_back(std::move(typing));
    if (!app.append_to_menu(platform::i18n::t(lang, Key::Edit), {separator(), std::move(spelling)}))
        platform::logging::info("spelling menu: no Edit menu");
}

// The order of the checks matters: quitting and choosing a window work without a registered site,
// a new window needs the site but no focus, and everything after that needs both.
void on_event(shell::App& app, const std::string& id) {
    if (id == "quit") return quit(app);
    constexpr std::string_view WINDOW_PREFIX = "window:";
    if (id.starts_with(WINDOW_PREFIX)) {
        // For example, "window:main" loses its seven-character prefix and leaves the label "main".
        const std::string label = id.substr(WINDOW_PREFIX.size());
        // The window may have closed since the list was built; then nothing is shown, but the
        // refresh below still runs and drops the stale entry.
        if (app.has_window(label)) {
            app.show_window(label);
            app.unminimize_window(label);
            app.focus_window(label);
        }
        refresh_window_list(app);
        return;
    }
    auto site = app.state().try_get<common::Site>();
    if (!site) return;
    if (id == "new_window") {
        if (auto opened = windows::open(app, site->url.href()); !opened)
            platform::logging::info("new window failed: {}", opened.error());
        return;
    }
    auto focused = windows::focused(app);
    if (!focused) {
        platform::logging::info("menu {}: no focused window", id);
        return;
    }
    on_focused(app, *focused, id, site->url);
}

// Puts "main" first and the rest in byte order, so digits are not compared as numbers: "w2",
// "main", "w10" becomes "main", "w10", "w2".
std::vector<std::string> window_order(std::vector<std::string> labels) {
    std::stable_sort(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
        const bool a_other = a != "main", b_other = b != "main";
        // Reached with a difference only if exactly one of the two is "main"; that one sorts
        // first.
        if (a_other != b_other) return !a_other;
        return a < b;  // std::string compares bytes (char_traits<char>::compare is memcmp)
    });
    return labels;
}

// Queues the rebuild through the app instead of running it inside the caller, such as a menu event
// still being handled. The app is captured by reference and must still exist when the task runs.
void refresh_window_list(shell::App& app) {
    app.post([&app] { rebuild_window_list(app); });
}

void rebuild_window_list(shell::App& app) {
    auto list = app.state().try_get<WindowList>();
    if (!list) return;
    // Held to the end of the function, so another holder of this mutex never sees the items
    // cleared but not yet refilled.
    std::lock_guard lock(list->mutex);
    list->items.clear();
    // Read once, so that all entries are judged against the same focused window.
    const auto focused = app.focused_window();
    std::vector<shell::WindowListEntry> entries;
    for (const auto& label : window_order(app.window_labels())) {
        entries.push_back({label, app.window_title(label).value_or(""), focused == label});
    }
    // The shell has to get the entries first: the next line moves them away and would leave
    // nothing to show.
    app.set_window_list(entries);
    list->items = std::move(entries);
}

}  // namespace menu
