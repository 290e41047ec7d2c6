// The GTK side of the application menu, the tray and the small dialogs that go with them. Used by
// gtk_shell.cpp only; main thread only.
//
// The menu bar is one GMenuModel (gtk_application_set_menubar), so GtkApplication also exports it on the
// session bus (org.gtk.Menus, org.gtk.Actions). Its actions:
//   app.menu (string)            the program's own items, the target being the item's id
//   app.window (string, state)   the window list, the target a window label, the state the checked label
//   app.<id> (boolean state)     a toggle item, "_" of its id written "-"
//   app.about, app.bring-all-to-front
//   win.close, win.minimize, win.zoom, win.fullscreen, win.undo, ... per window
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/handles.h"

namespace shell::gtk {

// Hands a menu event's id to the app's listeners.
using Deliver = std::function<void(const std::string& id)>;

class MenuBar {
public:
    MenuBar(GtkApplication* app, Deliver deliver, std::string about_version);
    ~MenuBar();
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    common::Status set(const std::vector<Menu>& menus);
    bool append(const std::string& title, const std::vector<MenuEntry>& entries);
    void set_window_list(const std::vector<WindowListEntry>& entries);

    // The standard items' actions of one window, acting on its web view.
    static void add_window_actions(GtkApplicationWindow* window, WebKitWebView* view);

private:
    GMenu* sections(const std::vector<MenuEntry>& entries);
    GMenuItem* item(const MenuEntry& entry);
    void add_toggle(const MenuEntry& entry, const std::string& action);

    GtkApplication* app_;
    Deliver deliver_;
    std::string about_version_;
    GObjectHandle<GMenu> bar_;
    std::map<std::string, GMenu*> menus_;  // top-level menus by title, held by bar_
    GObjectHandle<GMenu> window_section_;
    std::map<std::string, std::function<void(bool)>> toggles_;  // by action name
};

class Tray {
public:
    explicit Tray(Deliver deliver) : deliver_(std::move(deliver)) {}
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // `theme_path` (may be empty): an extra icon theme folder, for a run from the build tree.
    common::Status create(const TraySpec& spec, const std::string& theme_path);
    void set_text(std::size_t index, const std::string& text);
    void set_enabled(std::size_t index, bool enabled);
    void set_title(const std::string& title);

private:
    Deliver deliver_;
    GObjectHandle<GObject> indicator_;
    GtkWidget* menu_ = nullptr;
    std::vector<GtkWidget*> items_;  // one per entry, separators too
    std::vector<std::unique_ptr<std::string>> ids_;
};

// A non-modal warning dialog with a cancel and a confirm button; `answer` gets true for confirm.
void ask(const Question& question, std::function<void(bool)> answer);

}  // namespace shell::gtk
