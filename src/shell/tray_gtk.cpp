// The tray (an Ayatana AppIndicator: StatusNotifierItem with its menu exported as com.canonical.dbusmenu)
// and the confirmation dialog.
#include <libayatana-appindicator/app-indicator.h>

#include "shell/menu_gtk.h"

namespace shell::gtk {

common::Status Tray::create(const TraySpec& spec, const std::string& theme_path) {
    if (indicator_) return common::unexpected("the tray exists already");
    menu_ = gtk_menu_new();
    for (const auto& entry : spec.entries) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
            case TrayEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
            case TrayEntry::Kind::Item: item = gtk_menu_item_new_with_label(entry.text.c_str()); break;
            case TrayEntry::Kind::Check:
                item = gtk_check_menu_item_new_with_label(entry.text.c_str());
                // The mark is set before the signal is connected, so making the item sends no event.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
                break;
        }
        if (!item) return common::unexpected("a tray item could not be made");
        gtk_widget_set_sensitive(item, entry.enabled);
        if (entry.kind != TrayEntry::Kind::Separator && !entry.id.empty()) {
            ids_.push_back(std::make_unique<std::string>(entry.id));
            g_object_set_data(G_OBJECT(item), "dovrel-id", ids_.back().get());
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                                 auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "dovrel-id"));
                                 static_cast<Tray*>(self)->deliver_(*id);
                             }),
                             this);
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        items_.push_back(item);
    }
    AppIndicator* indicator = theme_path.empty()
                                  ? app_indicator_new(spec.id.c_str(), spec.icon.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                                  : app_indicator_new_with_path(spec.id.c_str(), spec.icon.c_str(),
                                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                                theme_path.c_str());
    if (!indicator) return common::unexpected("the tray icon could not be made");
    indicator_.reset(G_OBJECT(indicator));
    app_indicator_set_title(indicator, spec.title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void Tray::set_text(std::size_t index, const std::string& text) {
    if (index < items_.size() && GTK_IS_MENU_ITEM(items_[index]) && !GTK_IS_SEPARATOR_MENU_ITEM(items_[index]))
        gtk_menu_item_set_label(GTK_MENU_ITEM(items_[index]), text.c_str());
}

void Tray::set_enabled(std::size_t index, bool enabled) {
    if (index < items_.size()) gtk_widget_set_sensitive(items_[index], enabled);
}

void Tray::set_title(const std::string& title) {
    if (indicator_) app_indicator_set_title(APP_INDICATOR(indicator_.get()), title.c_str());
}

void ask(const Question& question, std::function<void(bool)> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", question.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    gtk_window_set_role(GTK_WINDOW(dialog), "question");
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.confirm.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);  // Return confirms
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              auto* answer = static_cast<std::function<void(bool)>*>(data);
                              if (*answer) (*answer)(response == GTK_RESPONSE_ACCEPT);
                              *answer = nullptr;  // one answer only
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace shell::gtk
