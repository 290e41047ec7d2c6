// Notifications in the real app, against the fake service run as a program and a recording notification
// server on the session bus: the page hands over its registration (kept in the Secret Service), pushed
// messages become notifications, a click opens the message's page in a new window, the names switch,
// sign-out, and a device that the service refuses.
#include <gtest/gtest.h>

#include <httplib.h>

#include <set>

#include "common/config.h"
#include "gui/rig.h"
#include "support/eventually.h"
#include "support/notification_server.h"
#include "support/process.h"
#include "support/temp_env.h"

using namespace gui;
using nlohmann::json;

namespace {

const std::string TOKEN = "dev-tok-71c2e0";
const char* const NEXT = "/api/v1/comms/desktop-devices/me/next";
const char* const DEVICE = "/api/v1/comms/desktop-devices/me";

// Every window reports the notifications events it receives. The main window signs in; a window opened on
// "?hide" hides names; one opened on "?out" signs out and then in again.
const char* const PAGE_SCRIPT = R"(
function settle(what, promise) {
  promise.then(function (v) { report({ kind: 'n', what: what, ok: true, value: v, window: location.search }); },
               function (e) { report({ kind: 'n', what: what, ok: false, error: e.message }); });
}
window.addEventListener('dovrel-desktop:notifications', function (e) {
  report({ kind: 'n', what: 'event', window: location.search, detail: e.detail });
});
var registration = { token: 'dev-tok-71c2e0', practitionerId: 'p-7', language: 'nl', other: 1 };
if (location.search === '') {
  settle('in', dovrelDesktop.notificationsSignedIn(registration));
} else if (location.search === '?hide') {
  settle('hide', dovrelDesktop.setNotificationNames(false));
} else if (location.search === '?out') {
  settle('again', dovrelDesktop.notificationsSignedOut().then(function () {
    registration.token = 'dev-tok-second';
    return dovrelDesktop.notificationsSignedIn(registration);
  }));
}
)";

json message(const std::string& id, const std::string& path) {
    return {{"id", id}, {"title", "Afspraak & " + id}, {"body", "Jan & Marie D'Hondt <3 om " + id},
            {"body_without_name", "Een patiënt om " + id}, {"path", path}};
}

json reply(const std::string& method, const std::string& path, int status, const json& body, bool fallback = false,
           int delay_ms = 0) {
    return {{"method", method}, {"path", path},  {"status", status},     {"headers", {{"Content-Type", "application/json"}}},
            {"body", body.is_null() ? "" : body.dump()}, {"default", fallback}, {"delay_ms", delay_ms}};
}

std::optional<std::string> secret(const std::string& account) {
    support::TempDir dir;
    support::Process lookup({"/usr/bin/secret-tool", "lookup", "service", common::config::IDENTIFIER, "account", account},
                            support::Process::current_environment(), dir.path());
    auto status = lookup.wait_exit(10s);
    if (!status || *status != 0) return std::nullopt;
    return lookup.output();
}

struct Reports {
    Site& site;
    std::vector<json> events;
    // The next report other than an event (events are kept aside).
    std::optional<json> next(const std::string& what) {
        for (int i = 0; i < 20; ++i) {
            auto r = site.wait_for("n", 30s);
            if (!r) return std::nullopt;
            if ((*r)["what"] == "event") events.push_back(*r);
            else if ((*r)["what"] == what) return r;
        }
        return std::nullopt;
    }
    // Waits until every window in `windows` got an event with `detail`.
    bool events_reached(const std::set<std::string>& windows, const json& detail) {
        for (int i = 0; i < 20; ++i) {
            std::set<std::string> reached;
            for (const auto& e : events)
                if (e["detail"] == detail) reached.insert(e["window"].get<std::string>());
            if (reached == windows) return true;
            auto r = site.wait_for("n", 30s);
            if (!r) return false;
            if ((*r)["what"] == "event") events.push_back(*r);
        }
        return false;
    }
};

TEST(Notifications, RegistrationPushesClicksNamesSignOutAndRefusal) {
    support::NotificationServer server;
    ASSERT_TRUE(server.running());
    support::TempDir scratch;
    const std::string script = scratch / "service.json";
    const json first_batch = {{"messages", {message("m1", "/?hide"), message("m2", "/?two")}}, {"unread", 3}};
    ASSERT_TRUE(support::write_file(
        script, json::array({reply("GET", NEXT, 200, first_batch),
                             reply("GET", NEXT, 200, {{"messages", json::array()}, {"unread", 3}}, true, 300),
                             reply("DELETE", DEVICE, 204, nullptr, true)})
                    .dump()));
    int port = 0;
    auto service = start_scripted_service(script, scratch.path(), port);
    ASSERT_NE(port, 0) << service->output();
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    const std::string account = api + " notifications";
    httplib::Client control("127.0.0.1", port);
    auto enqueue = [&](const json& r) { ASSERT_TRUE(control.Post("/__fake/enqueue", r.dump(), "application/json")); };

    Env env;
    env.site.start(PAGE_SCRIPT);
    auto app = env.launch({}, {{"DOVREL_API_URL", api}});
    Reports reports{env.site};

    // Signed in: the status comes back, and the registration is in the Secret Service as compact JSON.
    const json registered = {{"registered", true}, {"practitionerId", "p-7"}, {"language", "nl"}, {"showNames", true}};
    auto in = reports.next("in");
    ASSERT_TRUE(in) << app->output();
    ASSERT_EQ((*in)["ok"], true) << *in;
    EXPECT_EQ((*in)["value"], registered);
    EXPECT_EQ(secret(account), R"({"token":"dev-tok-71c2e0","practitionerId":"p-7","language":"nl"})");

    // The first batch: two notifications with names. The summary is plain text; the body is escaped for a
    // server that reads markup, the characters that start markup only.
    ASSERT_TRUE(server.wait_for(2)) << app->output();
    auto shown = server.received();
    EXPECT_EQ(shown[0].summary, "Afspraak & m1");
    EXPECT_EQ(shown[0].body, "Jan &amp; Marie D'Hondt &lt;3 om m1");
    EXPECT_EQ(shown[1].summary, "Afspraak & m2");
    EXPECT_EQ(shown[0].app_name, "Dovrel");
    EXPECT_TRUE(server.wait_for_badge(3));
    EXPECT_EQ(server.badges().back().app_uri, "application://be.dovrel.desktop.desktop");
    ASSERT_EQ(shown[0].actions.size(), 2u);
    EXPECT_EQ(shown[0].actions[0], "default");

    // A click on the first opens its page in a new window, which hides names for this practitioner.
    server.invoke(shown[0].id);
    auto hidden = reports.next("hide");
    ASSERT_TRUE(hidden) << app->output();
    ASSERT_EQ((*hidden)["ok"], true) << *hidden;
    EXPECT_EQ((*hidden)["window"], "?hide");
    EXPECT_EQ((*hidden)["value"]["showNames"], false);

    // The next message shows without names; a click on it opens the window that signs out and in again.
    enqueue(reply("GET", NEXT, 200, {{"messages", {message("m3", "/?out")}}, {"unread", 4}}));
    ASSERT_TRUE(server.wait_for(3)) << app->output();
    EXPECT_EQ(server.received()[2].body, "Een patiënt om m3");
    server.invoke(server.received()[2].id);
    auto again = reports.next("again");
    ASSERT_TRUE(again) << app->output();
    EXPECT_TRUE(server.wait_for_badge(std::nullopt));
    ASSERT_EQ((*again)["ok"], true) << *again;
    EXPECT_EQ(secret(account), R"({"token":"dev-tok-second","practitionerId":"p-7","language":"nl"})");

    // The sign-out cleared the badge and sent one DELETE with the device's header; the sign-in after it none.
    auto recorded = control.Get("/__fake/requests");
    ASSERT_TRUE(recorded);
    std::vector<json> deletes;
    for (const auto& r : json::parse(recorded->body))
        if (r["method"] == "DELETE") deletes.push_back(r);
    ASSERT_EQ(deletes.size(), 1u) << recorded->body;
    EXPECT_EQ(deletes[0]["path"], DEVICE);
    const auto headers = deletes[0]["headers"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(headers.begin(), headers.end(), "X-Desktop-Device-Token: " + TOKEN), headers.end())
        << deletes[0];

    // The service refuses the new device: forgotten in memory and in the Secret Service, the badge cleared,
    // and every window is told.
    enqueue(reply("GET", NEXT, 200, {{"messages", {message("m4", "/?four")}}, {"unread", 5}}));
    ASSERT_TRUE(server.wait_for_badge(5));
    const size_t badges_before = server.badges().size();
    enqueue(reply("GET", NEXT, 401, {{"detail", "unknown device"}}));
    const json unregistered = {{"registered", false}, {"practitionerId", nullptr}, {"language", nullptr}, {"showNames", true}};
    EXPECT_TRUE(reports.events_reached({"", "?hide", "?out"}, unregistered)) << app->output();
    EXPECT_TRUE(app->wait_output("notifications device no longer valid; forgotten")) << app->output();
    EXPECT_EQ(secret(account), std::nullopt);
    // The badge's last update since it showed 5 (whether it is shown) clears it.
    auto shown_since = [&]() -> std::optional<bool> {
        const auto badges = server.badges();
        if (badges.size() <= badges_before) return std::nullopt;
        return badges.back().visible.value_or(true);
    };
    EXPECT_TRUE(support::eventually_equals(shown_since, std::optional(false)));
    EXPECT_EQ(app->output().find(TOKEN), std::string::npos);
}

}  // namespace
