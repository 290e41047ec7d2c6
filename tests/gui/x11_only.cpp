// The gui tests find the app's windows, look at their pixels and icons and close them through the X server
// (Xlib, xdotool, _NET_WM_ICON, import), which a Wayland session does not offer: under GDK_BACKEND=wayland
// they skip. The window tests that run under Wayland are those of tests/wayland.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class X11Only : public ::testing::Environment {
public:
    void SetUp() override {
        const char* backend = std::getenv("GDK_BACKEND");
        if (backend && std::string(backend) == "wayland")
            GTEST_SKIP() << "these tests reach the app's windows through the X server; under Wayland, "
                            "tests/wayland runs";
    }
};

const auto* const x11_only = ::testing::AddGlobalTestEnvironment(new X11Only);

}  // namespace
