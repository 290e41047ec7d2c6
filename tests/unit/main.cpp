#include <cstdlib>

#include <gtest/gtest.h>

// Unit tests need no display and no daemon: take both away so a test that leans on them fails here.
int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
