#include "shell/notifier_gtk.h"

#include <gtk/gtk.h>
#include <gdk/gdkwayland.h>
#include <libnotify/notify.h>

#include <cstring>

#include "shell/notice_markup.h"

namespace shell {

namespace {

constexpr char ID_KEY[] = "dovrel-notice-id";

}  // namespace

GtkNotifier::GtkNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

common::Status GtkNotifier::show(const Notice& notice) {
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return common::unexpected("libnotify cannot start");
    if (!body_markup_) {
        // An empty list also comes back when the server cannot be reached: asked again next time.
        if (GList* caps = notify_get_server_caps()) {
            bool markup = false;
            for (GList* c = caps; c; c = c->next) markup = markup || std::strcmp(static_cast<char*>(c->data), "body-markup") == 0;
            g_list_free_full(caps, g_free);
            body_markup_ = markup;
        }
    }
    // The summary is plain text on every server: only a body can hold markup.
    const std::string body = body_markup_.value_or(true) ? escape_markup(notice.body) : notice.body;

    GObjectHandle<NotifyNotification> n(notify_notification_new(notice.title.c_str(), body.c_str(), nullptr));
    g_object_set_data(G_OBJECT(n.get()), ID_KEY, GINT_TO_POINTER(notice.id));
    const char* label = notice.open_label.empty() ? "Open" : notice.open_label.c_str();  // libnotify refuses ""
    notify_notification_add_action(n.get(), "default", label, NOTIFY_ACTION_CALLBACK(&GtkNotifier::on_default), this,
                                   nullptr);
    g_autoptr(GError) error = nullptr;
    if (!notify_notification_show(n.get(), &error)) {
        return common::unexpected(std::string(error ? error->message : "the notification server did not answer"));
    }
    shown_[notice.id] = std::move(n);
    return {};
}

void GtkNotifier::forget_all() {
    std::lock_guard lock(mutex_);
    shown_.clear();
}

void GtkNotifier::set_listener(App::NoticeListener listener) { listener_ = std::move(listener); }

void GtkNotifier::on_default(NotifyNotification* n, char*, void* self_ptr) {
    auto* self = static_cast<GtkNotifier*>(self_ptr);
    const auto id = static_cast<std::int32_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(n), ID_KEY)));
    // The server's activation token for the click (sent just before it) lets the window the click shows
    // take the focus under Wayland; without it the compositor may only say that the app is ready.
    GdkDisplay* display = gdk_display_get_default();
    const char* token = notify_notification_get_activation_token(n);
    if (token && *token && display && GDK_IS_WAYLAND_DISPLAY(display))
        gdk_wayland_display_set_startup_notification_id(display, token);
    if (self->listener_) self->listener_("tap", id);
}

}  // namespace shell
