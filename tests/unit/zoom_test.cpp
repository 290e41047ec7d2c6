// Window zoom: the factor each window remembers, and the setting saved only when it really changes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/site.h"
#include "platform/settings.h"
#include "shell/state.h"
#include "support/fake_shell.h"
#include "support/temp_env.h"
#include "windows/windows.h"

namespace {

// Sets up one window, "w1", with default settings and a temporary configuration directory. The
// variable is set before any call that touches the settings file, so the user's own file is left
// alone.
struct Zoom : ::testing::Test {
    Zoom() {
        env.set("XDG_CONFIG_HOME", config.path());
        app.state().manage(std::make_shared<windows::Zoom>());
        app.state().manage(settings);
        app.windows["w1"] = {};
    }
    // Whether set_zoom wrote the settings file (it is taken away before each call).
    bool saved_by(double factor) {
        // Without the removal, a file left by an earlier save would count as a new one.
        std::filesystem::remove(platform::settings::file());
        windows::set_zoom(app, "w1", factor);
        return std::filesystem::exists(platform::settings::file());
    }
    // Members are destroyed in reverse order, so env goes before the directory its variable points
    // to.
    support::TempDir config;
    support::ScopedEnv env;
    testing::FakeApp app;
    std::shared_ptr<SettingsState> settings = std::make_shared<SettingsState>(platform::settings::Settings{});
};

TEST_F(Zoom, NormalizedRememberedAndSavedPastOneMillionth) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double factor, applied;
        bool saved;
    };
    // The rows build on each other, as the setting carries over. 3.0 - 5e-7 is not saved, so 2.9
    // is still compared with 3.0; after inf has saved 1.0, -inf and NaN also give 1.0 and change
    // nothing.
    const Case cases[] = {
        {1.0, 1.0, false},         {5.0, 3.0, true},         {3.0, 3.0, false},
        {3.0 - 5e-7, 3.0 - 5e-7, false},  // within 1e-6 of the setting: applied, not saved
        {2.9, 2.9, true},          {0.2, 0.5, true},         {inf, 1.0, true},
        {-inf, 1.0, false},        {std::nan(""), 1.0, false},
    };
    for (const auto& c : cases) {
        // This call also applies the factor, so it has to come before the two checks of the zoom.
        EXPECT_EQ(saved_by(c.factor), c.saved) << c.factor;
        EXPECT_DOUBLE_EQ(app.windows["w1"].zoom, c.applied) << c.factor;
        EXPECT_DOUBLE_EQ(windows::zoom_of(app, "w1"), c.applied) << c.factor;
    }
    EXPECT_EQ(settings->get().zoom, 1.0);
    EXPECT_EQ(windows::zoom_of(app, "w2"), 1.0);  // never zoomed
}

// A stored factor of 7 is cut to 3 when the window is built, and the corrected value is written
// back to the file.
TEST_F(Zoom, NewWindowSavesTheClampedStoredFactor) {
    auto stored = std::make_shared<SettingsState>([] {
        platform::settings::Settings s;
        s.zoom = 7;
        return s;
    }());
    testing::FakeApp other;
    other.state().manage(std::make_shared<common::Site>(common::Site{*common::url::parse("https://app.example.test/")}));
    other.state().manage(std::make_shared<windows::Zoom>());
    other.state().manage(stored);
    ASSERT_TRUE(windows::build(other, "main", shell::START_PAGE_URL, std::nullopt, true));
    EXPECT_EQ(other.windows["main"].zoom, 3.0);
    EXPECT_EQ(windows::zoom_of(other, "main"), 3.0);
    EXPECT_EQ(platform::settings::Settings::load().zoom, 3.0);
    EXPECT_TRUE(other.windows["main"].spec.zoom_hotkeys);
}

}  // namespace
