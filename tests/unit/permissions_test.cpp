/*
 * Checks which commands a page may call, from the permission list up to the verdict on a single
 * call. The manifest supplies identifiers such as "allow-set-badge", a capability ties identifiers
 * to pages and windows, and an Authority collects capabilities through add() and then answers
 * check() for a command, a window and a frame's address. A new Authority refuses the call tried on
 * it, so the order is add first, check after. Grants belong to the one Authority they were added
 * to, which is why each test builds its own.
 */
#include <gtest/gtest.h>

#include "bridge/permissions.h"
#include "shell/app.h"

namespace {

using bridge::permissions::Authority;

TEST(Permissions, ManifestHoldsAnAllowAndADenyPerCommand) {
    const auto& app = bridge::permissions::manifests().at(bridge::permissions::APP_MANIFEST);
    // 38 is one allow and one deny for each of 19 commands, so adding a command raises it by two.
    EXPECT_EQ(app.permissions.size(), 38u);
    EXPECT_FALSE(app.default_permission_set);
    EXPECT_TRUE(app.permission_sets.empty());
    EXPECT_FALSE(app.global_scope_schema);
    // Byte order puts every "allow-" first, each run in the order of the commands.
    std::vector<std::string> expected;
    // The commands must themselves be listed in byte order, or this list will not match the
    // identifiers as the manifest yields them.
    for (auto c : bridge::permissions::COMMANDS) expected.push_back(bridge::permissions::allow_permission(c));
    for (auto c : bridge::permissions::COMMANDS) expected.push_back(bridge::permissions::deny_permission(c));
    std::vector<std::string> ids;
    for (const auto& [id, p] : app.permissions) {
        ids.push_back(id);
        EXPECT_EQ(p.identifier, id);
        EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version) << id;
        // A sum of one means that an identifier covers a single command, either allowing it or
        // denying it, never both.
        EXPECT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << id;
    }
    EXPECT_EQ(ids, expected);
    // The identifier is spelled with hyphens, the command it stands for with underscores.
    const auto& pair = app.permissions.at("allow-pair-workstation");
    EXPECT_EQ(pair.commands_allowed, std::vector<std::string>{"pair_workstation"});
    EXPECT_EQ(app.permissions.at("deny-set-notification-names").commands_denied,
              std::vector<std::string>{"set_notification_names"});
}

TEST(Permissions, CapabilitiesFromTheSiteAddress) {
    auto site = common::url::parse("https://app.dovrel.example:8443/base/path?q");
    ASSERT_TRUE(site);
    auto c = bridge::permissions::site_capability(*site);
    EXPECT_EQ(c.identifier, "site");
    EXPECT_FALSE(c.local);
    EXPECT_EQ(c.remote_urls, std::vector<std::string>{"https://app.dovrel.example:8443/*"});
    EXPECT_EQ(c.windows, std::vector<std::string>{"*"});
    // Stops the test on a wrong count, since the element reads below would be out of range on an
    // empty or one-item list.
    ASSERT_EQ(c.permissions.size(), 20u);
    EXPECT_EQ(c.permissions.front(), "core:webview:allow-print");
    EXPECT_EQ(c.permissions[1], "allow-open-external");
    EXPECT_EQ(c.permissions.back(), "allow-offline-cache-read");
    auto s = bridge::permissions::start_capability();
    EXPECT_TRUE(s.local);
    EXPECT_TRUE(s.remote_urls.empty());
    // Unlike the site's "*", the grant for the app's own page holds in one window only.
    EXPECT_EQ(s.windows, std::vector<std::string>{"main"});
    EXPECT_EQ(s.permissions, std::vector<std::string>{"allow-offline-cache-read"});
}

TEST(Permissions, CheckOfCallsByPageAndWindow) {
    auto site = common::url::parse("https://app.dovrel.example");
    ASSERT_TRUE(site);
    Authority acl;
    EXPECT_FALSE(acl.check("workstation_status", "main", "https://app.dovrel.example/"));  // nothing granted yet
    // Both grants must be in place before the table runs, because its rows rely on the two
    // together.
    ASSERT_TRUE(acl.add(bridge::permissions::site_capability(*site)));
    ASSERT_TRUE(acl.add(bridge::permissions::start_capability()));

    const std::string start = shell::START_PAGE_URL;
    struct Case {
        const char* command;
        const char* window;
        std::string frame;
        bool allowed;
    };
    // Many refusals differ from an allowed row in one respect. "offline_cache_read" from the start
    // page passes in "main" but not in "w1": the start capability names only "main", and the
    // site's capability, though open to any window, does not match the start page's address.
    const Case cases[] = {
        {"workstation_status", "main", "https://app.dovrel.example/agenda?x#y", true},
        {"set_badge", "w3", "https://app.dovrel.example/", true},  // a deny- that no one grants refuses nothing
        {"offline_cache_read", "w3", "https://app.dovrel.example/", true},
        {"plugin:webview|print", "w1", "https://app.dovrel.example/p", true},
        {"offline_cache_read", "main", start, true},
        {"pair_workstation", "main", start, false},
        {"offline_cache_read", "w1", start, false},
        {"plugin:webview|print", "main", start, false},
        // A page's window.print() from a frame of another origin, or with no frame noted.
        {"plugin:webview|print", "w1", "data:text/html,<script>print()</script>", false},
        {"plugin:webview|print", "w1", "about:srcdoc", false},
        {"plugin:webview|print", "w1", "https://evil.example/", false},
        {"plugin:webview|print", "main", "", false},
        {"workstation_status", "main", "http://app.dovrel.example/", false},       // other scheme
        {"workstation_status", "main", "https://app.dovrel.example:444/", false},  // other port
        {"workstation_status", "main", "https://evil.example/", false},
        {"workstation_status", "main", "https://app.dovrel.example.evil.example/", false},
        {"workstation_status", "main", "data:text/html,<script>x</script>", false},
        {"workstation_status", "main", "about:blank", false},
        {"workstation_status", "main", "file:///home/u/x.html", false},
        {"workstation_status", "main", "", false},
        {"workstation_status", "main", "not a url", false},
        {"pair_workstations", "main", "https://app.dovrel.example/", false},  // no such command
        {"Pair_workstation", "main", "https://app.dovrel.example/", false},
        {"core:window|close", "main", "https://app.dovrel.example/", false},
    };
    for (const auto& c : cases) {
        auto r = acl.check(c.command, c.window, c.frame);
        EXPECT_EQ(r.has_value(), c.allowed) << c.command << " " << c.window << " " << c.frame;
        if (!r) {
            // The refusal names the command alone, not which of command, window or frame failed to
            // match.
            EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(Permissions, GrantsAndRefusals) {
    Authority acl;
    bridge::permissions::Capability unknown{"x", true, {}, {"*"}, {"allow-pair-workstations"}};
    // One unknown identifier, here the plural of a real command, makes add() fail rather than
    // being skipped.
    EXPECT_FALSE(acl.add(unknown));
    bridge::permissions::Capability shell_unknown{"x", true, {}, {"*"}, {"core:window:allow-close"}};
    EXPECT_FALSE(acl.add(shell_unknown));

    // A granted deny- wins over an allow-.
    bridge::permissions::Capability allow{"a", true, {}, {"*"}, {"allow-set-badge"}};
    // The deny is limited to "main" while the allow covers any window, so the same call is refused
    // in "main" and still passes in "w1".
    bridge::permissions::Capability deny{"d", true, {}, {"main"}, {"deny-set-badge"}};
    ASSERT_TRUE(acl.add(allow));
    ASSERT_TRUE(acl.add(deny));
    EXPECT_FALSE(acl.check("set_badge", "main", shell::START_PAGE_URL));
    EXPECT_TRUE(acl.check("set_badge", "w1", shell::START_PAGE_URL));

    // A site whose origin is opaque grants nothing to anyone.
    auto data_site = common::url::parse("data:text/html,x");
    ASSERT_TRUE(data_site);
    // A fresh Authority, so that the grants added above cannot influence the result.
    Authority opaque;
    // Adding the capability succeeds; the refusal comes only at the check, even for a frame with
    // the very address the capability was made from.
    ASSERT_TRUE(opaque.add(bridge::permissions::site_capability(*data_site)));
    EXPECT_FALSE(opaque.check("workstation_status", "main", "data:text/html,x"));
}

}  // namespace
