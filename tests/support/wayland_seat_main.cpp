// Gives a headless mutter's seat a keyboard and a pointer for the Wayland test pass (scripts/test-session):
// without input devices no window ever has the keyboard focus, which GTK takes for a window being active.
// A remote desktop session of mutter's (org.gnome.Mutter.RemoteDesktop on the session bus) adds virtual
// ones for as long as it runs; this program holds one until it is ended (SIGTERM or SIGINT).
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

constexpr char MUTTER[] = "org.gnome.Mutter.RemoteDesktop";

constexpr char SESSION[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr unsigned LEFT_SHIFT = 42;  // evdev key code

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               const GVariantType* reply, GVariant* args = nullptr) {
    g_autoptr(GError) error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, MUTTER, path, interface, method, args, reply,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!result) std::fprintf(stderr, "wayland_seat: %s: %s\n", method, error->message);
    return result;
}

}  // namespace

int main() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "wayland_seat: no session bus: %s\n", error->message);
        return 1;
    }
    g_autoptr(GVariant) created = call(bus, "/org/gnome/Mutter/RemoteDesktop", MUTTER, "CreateSession",
                                       G_VARIANT_TYPE("(o)"));
    if (!created) return 1;
    const char* session = nullptr;
    g_variant_get(created, "(&o)", &session);
    g_autoptr(GVariant) started = call(bus, session, SESSION, "Start", nullptr);
    if (!started) return 1;
    // The devices come with their first event: a move by nothing, and Shift pressed and let go.
    g_autoptr(GVariant) moved =
        call(bus, session, SESSION, "NotifyPointerMotionRelative", nullptr, g_variant_new("(dd)", 0.0, 0.0));
    g_autoptr(GVariant) pressed =
        call(bus, session, SESSION, "NotifyKeyboardKeycode", nullptr, g_variant_new("(ub)", LEFT_SHIFT, TRUE));
    g_autoptr(GVariant) released =
        call(bus, session, SESSION, "NotifyKeyboardKeycode", nullptr, g_variant_new("(ub)", LEFT_SHIFT, FALSE));
    if (!moved || !pressed || !released) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    // Stopping the session takes the devices away; mutter also stops it when this connection closes.
    [[maybe_unused]] g_autoptr(GVariant) stopped = call(bus, session, SESSION, "Stop", nullptr);
    return 0;
}
