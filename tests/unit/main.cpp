#include <cstdlib>

#include <gtest/gtest.h>

// Unit tests need no display and no daemon: take both away so a test that leans on them fails here.
// Nor the machine's proxy settings: GIO's resolver is its own that always answers direct (the desktop's
// would read GNOME's settings or hand each lookup to libproxy on a thread of GLib's pool, whose hand-over
// ThreadSanitizer cannot see).
int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("GIO_USE_PROXY_RESOLVER", "dummy", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
