#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "shell/gtk_parts.h"

namespace shell::gtk {

namespace {

// The texts stand for the platform's own: a GError's message for its description.
common::Expected<std::string> encode(cairo_surface_t* surface) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    g_autoptr(GdkPixbuf) pixbuf =
        width > 0 && height > 0 ? gdk_pixbuf_get_from_surface(surface, 0, 0, width, height) : nullptr;
    if (!pixbuf) return common::unexpected("no bitmap representation");
    g_autofree gchar* buffer = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    // The JPEG writer takes the colour channels and leaves the alpha out.
    const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", "85", nullptr);
    if (!saved || !buffer) return common::unexpected("JPEG encoding failed");
    return std::string(buffer, size);
}

}  // namespace

void snapshot_jpeg(WebKitWebView* view, App::SnapshotDone done) {
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<App::SnapshotDone> done(static_cast<App::SnapshotDone*>(data));
            g_autoptr(GError) error = nullptr;
            std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error), &cairo_surface_destroy);
            if (!surface) {
                return (*done)(common::unexpected(std::string(error && error->message ? error->message
                                                                                      : "snapshot failed")));
            }
            (*done)(encode(surface.get()));
        },
        new App::SnapshotDone(std::move(done)));
}

void enable_zoom_keys(WebKitWebView* view) {
    g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* key, gpointer) -> gboolean {
                         const auto mods = key->state & gtk_accelerator_get_default_mod_mask();
                         if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
                         auto* view = WEBKIT_WEB_VIEW(widget);
                         double level = webkit_web_view_get_zoom_level(view);
                         switch (key->keyval) {
                             case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: level += 0.1; break;
                             case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract: level -= 0.1; break;
                             case GDK_KEY_0: case GDK_KEY_KP_0: level = 1.0; break;
                             default: return FALSE;
                         }
                         webkit_web_view_set_zoom_level(view, CLAMP(level, 0.5, 3.0));
                         return TRUE;
                     }),
                     nullptr);
}

void emit_badge(GDBusConnection* bus, const std::string& app_id, std::uint32_t count) {
    if (!bus) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    const std::string entry = "application://" + app_id + ".desktop";
    g_dbus_connection_emit_signal(bus, nullptr, "/be/dovrel/desktop/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
}

}  // namespace shell::gtk
