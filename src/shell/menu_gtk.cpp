/*
 * Builds the application's menu bar as a GMenu model and supplies the actions its items name.
 * Entries pass through sections and item, which call each other for submenus; a chosen own item or
 * window entry goes out through the deliver callback, while toggles call their own callback and
 * standard items act on the window or application directly. The map of top-level menus borrows its
 * pointers from the current bar, so both are replaced together. Set has to run before append can
 * find a title, and before the window list has a section to fill.
 */
#include "shell/menu_gtk.h"

#include <algorithm>

namespace shell::gtk {
namespace {

// The prefix picks the action group: "win." names resolve in the window's own group, filled by
// add_window_actions, and "app." names in the application's, filled by the constructor. A name
// changed here must change there too, or GTK shows the item insensitive.
const char* window_action(StandardAction action) {
    switch (action) {
        case StandardAction::CloseWindow: return "win.close";
        case StandardAction::Minimize: return "win.minimize";
        case StandardAction::Zoom: return "win.zoom";
        case StandardAction::FullScreen: return "win.fullscreen";
        case StandardAction::Undo: return "win.undo";
        case StandardAction::Redo: return "win.redo";
        case StandardAction::Cut: return "win.cut";
        case StandardAction::Copy: return "win.copy";
        case StandardAction::Paste: return "win.paste";
        case StandardAction::SelectAll: return "win.select-all";
        case StandardAction::BringAllToFront: return "app.bring-all-to-front";
        case StandardAction::About: return "app.about";
    }
    return "";
}

// The web view answers the editing keys itself: their accelerators are only shown, never bound, so a key
// press reaches the page (and its editable fields) as it would without a menu.
bool bound_by_menu(StandardAction action) {
    switch (action) {
        case StandardAction::Undo:
        case StandardAction::Redo:
        case StandardAction::Cut:
        case StandardAction::Copy:
        case StandardAction::Paste:
        case StandardAction::SelectAll: return false;
        default: return true;
    }
}

// GTK expects a null-terminated array, so an empty list still passes one null and clears the
// action's keys. The array borrows its strings from accels, which must stay unchanged until the
// call returns.
void set_accels(GtkApplication* app, const std::string& detailed, const std::vector<std::string>& accels) {
    std::vector<const char*> list;
    for (const auto& a : accels) list.push_back(a.c_str());
    list.push_back(nullptr);
    gtk_application_set_accels_for_action(app, detailed.c_str(), list.data());
}

// A null parameter type makes an action that takes no target. The data pointer reaches the handler
// as its last argument and is not owned by the action.
GSimpleAction* add_action(GActionMap* map, const char* name, const GVariantType* parameter, GCallback activate,
                          gpointer data) {
    g_autoptr(GSimpleAction) action = g_simple_action_new(name, parameter);
    g_signal_connect(action, "activate", activate, data);
    g_action_map_add_action(map, G_ACTION(action));
    return action;  // held by the map
}

// GTK reads a menu label's "_" as the mark of the next letter's mnemonic: doubled, it shows as written.
std::string as_written(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The extra underscore goes in before the character itself is copied, so "my_file" becomes
        // "my__file" and is displayed as "my_file".
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Action names may hold letters, digits, "-" and "." but no underscore, so "show_hidden" becomes
// "show-hidden". Two ids that differ only in "_" and "-" therefore end up sharing one action.
std::string action_name(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

}  // namespace

MenuBar::MenuBar(GtkApplication* app, Deliver deliver, std::string about_version)
    : app_(app), deliver_(std::move(deliver)), about_version_(std::move(about_version)) {
    auto* map = G_ACTION_MAP(app_);
    add_action(map, "menu", G_VARIANT_TYPE_STRING,
               G_CALLBACK(+[](GSimpleAction*, GVariant* id, gpointer self) {
                   static_cast<MenuBar*>(self)->deliver_(g_variant_get_string(id, nullptr));
               }),
               this);
    // The window list: its state names the checked entry; choosing an entry only sends the event, and the
    // rebuild that follows sets the state again from the focus.
    g_autoptr(GSimpleAction) list = g_simple_action_new_stateful("window", G_VARIANT_TYPE_STRING, g_variant_new_string(""));
    g_signal_connect(list, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* label, gpointer self) {
                         // The prefix tells window choices from the program's own items, whose ids
                         // are delivered bare: label "main" arrives as "window:main".
                         static_cast<MenuBar*>(self)->deliver_(std::string("window:") +
                                                               g_variant_get_string(label, nullptr));
                     }),
                     this);
    g_action_map_add_action(map, G_ACTION(list));
    add_action(map, "bring-all-to-front", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                   // Most recently focused first: present from the back so that one ends on top.
                   GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
                   for (GList* l = g_list_last(windows); l; l = l->prev) {
                       // Presenting a hidden window would show it again, so windows that were
                       // merely hidden on close are passed over.
                       if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_present(GTK_WINDOW(l->data));
                   }
               }),
               app_);
    add_action(map, "about", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                   auto* bar = static_cast<MenuBar*>(self);
                   gtk_show_about_dialog(gtk_application_get_active_window(bar->app_), "program-name", "Dovrel",
                                         "version", bar->about_version_.c_str(), "logo-icon-name",
                                         "be.dovrel.desktop", nullptr);
               }),
               this);
}

MenuBar::~MenuBar() = default;

void MenuBar::add_toggle(const MenuEntry& entry, const std::string& action) {
    // Callbacks are kept by action name, outside the action, so adding a toggle again replaces the
    // callback along with the action.
    toggles_[action] = entry.toggled;
    auto* map = G_ACTION_MAP(app_);
    // An action left by an earlier build is dropped first, so that the new one starts from the
    // entry's checked value and not from the old state.
    if (g_action_map_lookup_action(map, action.c_str())) g_action_map_remove_action(map, action.c_str());
    g_autoptr(GSimpleAction) toggle = g_simple_action_new_stateful(action.c_str(), nullptr, g_variant_new_boolean(entry.checked));
    g_signal_connect(toggle, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                         auto* bar = static_cast<MenuBar*>(self);
                         g_autoptr(GVariant) state = g_action_get_state(G_ACTION(a));
                         // With a handler connected to "activate", GSimpleAction no longer flips a
                         // boolean state by itself, so it is done here. The state is set before
                         // the callback runs: an unchecked item becomes true, and the callback
                         // receives true.
                         const bool now = !g_variant_get_boolean(state);
                         g_simple_action_set_state(a, g_variant_new_boolean(now));
                         auto it = bar->toggles_.find(g_action_get_name(G_ACTION(a)));
                         if (it != bar->toggles_.end() && it->second) it->second(now);
                     }),
                     this);
    g_action_map_add_action(map, G_ACTION(toggle));
}

GMenuItem* MenuBar::item(const MenuEntry& entry) {
    GMenuItem* made = nullptr;
    switch (entry.kind) {
        case MenuEntry::Kind::Own: {
            made = g_menu_item_new(entry.text.c_str(), nullptr);
            // The id travels as a string target and is not parsed as part of an action name, so
            // all own items can share the one "app.menu" action.
            g_menu_item_set_action_and_target_value(made, "app.menu", g_variant_new_string(entry.id.c_str()));
            // The keys are bound to action and target together: id "reload" gives
            // "app.menu::reload", which matches the target set above and leaves the other own
            // items alone.
            if (!entry.accels.empty()) set_accels(app_, "app.menu::" + entry.id, entry.accels);
            break;
        }
        case MenuEntry::Kind::Standard: {
            const char* action = window_action(entry.standard);
            made = g_menu_item_new(entry.text.c_str(), action);
            if (!entry.accels.empty() && bound_by_menu(entry.standard)) set_accels(app_, action, entry.accels);
            break;
        }
        case MenuEntry::Kind::Toggle: {
            const std::string action = action_name(entry.id);
            add_toggle(entry, action);
            made = g_menu_item_new(entry.text.c_str(), ("app." + action).c_str());
            if (!entry.accels.empty()) set_accels(app_, "app." + action, entry.accels);
            break;
        }
        case MenuEntry::Kind::Submenu: {
            // The submenu link takes its own reference to the children, so the handle may release
            // this one at the end of the case.
            GObjectHandle<GMenu> children(sections(entry.entries));
            made = g_menu_item_new_submenu(entry.text.c_str(), G_MENU_MODEL(children.get()));
            break;
        }
        case MenuEntry::Kind::Separator: return nullptr;
    }
    // Shown beside the item (and readable over the bus); the binding itself is set above.
    if (!entry.accels.empty()) g_menu_item_set_attribute(made, "accel", "s", entry.accels.front().c_str());
    return made;
}

// The entries as a menu of sections: each separator starts a new section.
GMenu* MenuBar::sections(const std::vector<MenuEntry>& entries) {
    GMenu* menu = g_menu_new();
    GObjectHandle<GMenu> section(g_menu_new());
    auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
        // A new section is made instead of clearing the old one, because the menu refers to the
        // section it was given and would lose its items.
        section.reset(g_menu_new());
    };
    for (const auto& entry : entries) {
        if (entry.kind == MenuEntry::Kind::Separator) {
            close_section();
            continue;
        }
        GObjectHandle<GMenuItem> made(item(entry));
        // Appending copies the item's attributes and links, so the item itself can be released
        // after each round.
        g_menu_append_item(section.get(), made.get());
    }
    // The entries after the last separator have nothing following them to close their section.
    close_section();
    return menu;
}

common::Status MenuBar::set(const std::vector<Menu>& menus) {
    GMenu* bar = g_menu_new();
    std::map<std::string, GMenu*> by_title;
    for (const auto& menu : menus) {
        g_autoptr(GMenu) submenu = sections(menu.entries);
        if (menu.window_list) {
            // The section outlives the bar and is reused by later calls, so the window entries
            // already in it show up in a rebuilt menu.
            if (!window_section_) window_section_.reset(g_menu_new());
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(window_section_.get()));
        }
        g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(submenu));
        by_title.emplace(menu.title, submenu);  // held by the bar; the first of a title wins
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    // The application holds its own reference to the bar. Releasing the previous bar can free the
    // menus that menus_ still points to, so the map is replaced right after, with no lookup in
    // between.
    bar_.reset(bar);
    menus_ = std::move(by_title);
    return {};
}

// Returns false and adds nothing when no top-level menu has the title. Additions live in the
// current bar only: the next set starts without them.
bool MenuBar::append(const std::string& title, const std::vector<MenuEntry>& entries) {
    auto it = menus_.find(title);
    if (it == menus_.end()) return false;
    GObjectHandle<GMenu> added(sections(entries));
    // Each section of the addition becomes a section at the end of the menu, so it sits after a separator.
    const int n = g_menu_model_get_n_items(G_MENU_MODEL(added.get()));
    for (int i = 0; i < n; ++i) {
        // The item made from the model carries the link to its section, so entries A, separator, B
        // add two section items rather than two loose entries.
        GObjectHandle<GMenuItem> section(g_menu_item_new_from_model(G_MENU_MODEL(added.get()), i));
        g_menu_append_item(it->second, section.get());
    }
    return true;
}

void MenuBar::set_window_list(const std::vector<WindowListEntry>& entries) {
    if (!window_section_) return;
    g_menu_remove_all(window_section_.get());
    std::string checked;
    for (const auto& entry : entries) {
        GObjectHandle<GMenuItem> made(g_menu_item_new(as_written(entry.title).c_str(), nullptr));
        // The target is the raw label while the text shown is the escaped title. GTK marks the
        // entry whose target equals the action's state, so the state set below must be a label
        // too.
        g_menu_item_set_action_and_target_value(made.get(), "app.window", g_variant_new_string(entry.label.c_str()));
        g_menu_append_item(window_section_.get(), made.get());
        // The state can name one entry only: if several are checked, the last one wins.
        if (entry.checked) checked = entry.label;
    }
    if (auto* list = g_action_map_lookup_action(G_ACTION_MAP(app_), "window"))
        g_simple_action_set_state(G_SIMPLE_ACTION(list), g_variant_new_string(checked.c_str()));
}

void MenuBar::add_window_actions(GtkApplicationWindow* window, WebKitWebView* view) {
    auto* map = G_ACTION_MAP(window);
    struct Editing {
        const char* action;
        const char* command;
    };
    static const Editing editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& e : editing) {
        GSimpleAction* action = add_action(map, e.action, nullptr,
                                           G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer view) {
                                               const char* command = static_cast<const char*>(
                                                   g_object_get_data(G_OBJECT(a), "dovrel-command"));
                                               webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
                                           }),
                                           view);
        // The handler's one data pointer is taken by the view, so the command is stored on the
        // action itself. It is a string literal, hence no destroy function.
        g_object_set_data(G_OBJECT(action), "dovrel-command", const_cast<char*>(e.command));
    }
    // Closing goes through the window's close request, so "main" only hides.
    add_action(map, "close", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                   gtk_window_close(GTK_WINDOW(w));
               }),
               window);
    add_action(map, "minimize", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                   gtk_window_iconify(GTK_WINDOW(w));
               }),
               window);
    add_action(map, "zoom", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                   if (gtk_window_is_maximized(GTK_WINDOW(w))) gtk_window_unmaximize(GTK_WINDOW(w));
                   else gtk_window_maximize(GTK_WINDOW(w));
               }),
               window);
    add_action(map, "fullscreen", nullptr, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                   GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                   // A window not yet realized has no GdkWindow and counts as not full screen, so
                   // the request is then to enter it.
                   const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
                   if (full) gtk_window_unfullscreen(GTK_WINDOW(w));
                   else gtk_window_fullscreen(GTK_WINDOW(w));
               }),
               window);
}

}  // namespace shell::gtk
