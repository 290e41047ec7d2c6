// The shell's libnotify notifier against a real notification server: dunst, started here on the test's
// session bus and display and stopped by its process id. Its default action (`dunstctl action 0`) comes back
// as the action "tap" with the notice's id, on the main context.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <optional>
#include <vector>

#include "shell/notifier_gtk.h"
#include "support/main_context.h"
#include "support/process.h"
#include "support/temp_env.h"

using namespace std::chrono_literals;

namespace {

bool name_owned(GDBusConnection* bus, const char* name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned;
}

using support::run_until;

TEST(Notifier, ADunstNotificationsDefaultActionComesBackAsATapWithItsId) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    ASSERT_FALSE(name_owned(bus, "org.freedesktop.Notifications")) << "another notification server is running";
    support::TempDir dir;
    support::Process dunst({"/usr/bin/dunst"}, support::Process::current_environment(), dir.path());
    ASSERT_TRUE(run_until([&] { return name_owned(bus, "org.freedesktop.Notifications"); }, 10s)) << dunst.output();

    shell::GtkNotifier notifier("Dovrel");
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> actions;
    notifier.set_listener([&](const std::string& action, std::optional<std::int32_t> id) { actions.emplace_back(action, id); });
    auto shown = notifier.show(shell::Notice{7, "Afspraak & co", "Jan & Marie <3", "Open"});
    ASSERT_TRUE(shown) << shown.error();

    support::Process click({"/usr/bin/dunstctl", "action", "0"}, support::Process::current_environment(), dir.path());
    EXPECT_EQ(click.wait_exit(10s), 0) << click.output();
    ASSERT_TRUE(run_until([&] { return !actions.empty(); }, 10s));
    EXPECT_EQ(actions, (decltype(actions){{"tap", 7}}));

    // Forgotten notices no longer report their clicks.
    ASSERT_TRUE(notifier.show(shell::Notice{8, "Tweede", "Bericht", "Open"}));
    notifier.forget_all();
    support::Process late({"/usr/bin/dunstctl", "action", "0"}, support::Process::current_environment(), dir.path());
    EXPECT_EQ(late.wait_exit(10s), 0) << late.output();
    // dunst sends the click's signal before it answers dunstctl, and so before it answers a call made
    // after that: once this call's answer is handled, so is the click.
    bool answered = false;
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetServerInformation", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer done) {
            [[maybe_unused]] g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            *static_cast<bool*>(done) = true;
        },
        &answered);
    ASSERT_TRUE(run_until([&] { return answered; }, 10s));
    EXPECT_EQ(actions.size(), 1u);
}

}  // namespace
