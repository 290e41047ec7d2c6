// The desktop's proxy for the service client and the updater: each request goes where the proxy resolver
// says for its own address, through a recording loopback proxy in front of the fake service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <gio/gio.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/url.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/loopback_proxy.h"
#include "support/spawn.h"
#include "support/temp_env.h"
#include "support/update_signing.h"
#include "updates/updater.h"
#include "workstation/api.h"

namespace {

using support::FakeReply;
using support::FakeService;
using support::LoopbackProxy;
using support::closed_port;

const char* const PAIR = "/api/v1/workstations/pair";
const char* const PAIRED = R"({"token":"tok","workstation":{"id":"w1","name":null,"scopes":[]}})";

// One line per request a proxy was sent: its kind, its target and the credentials it carried.
std::vector<std::string> seen(LoopbackProxy& proxy) {
    std::vector<std::string> lines;
    for (const auto& r : proxy.take_requests()) {
        std::string line = r.kind + " " + r.target;
        if (r.proxy_authorization) line += " auth " + *r.proxy_authorization;
        if (r.socks_login) line += " login " + r.socks_login->first + ":" + r.socks_login->second;
        lines.push_back(line);
    }
    return lines;
}

// A resolver that always gives this one answer (GIO's own simple resolver), none: "direct://".
platform::proxy::Resolver answering(const char* answer, const char* const* ignored = nullptr) {
    g_autoptr(GProxyResolver) resolver = g_simple_proxy_resolver_new(answer, const_cast<char**>(ignored));
    return platform::proxy::of(resolver);
}

// A resolver that gives a list of answers for the addresses of each host, "direct://" for any other host.
platform::proxy::Resolver answering_lists(std::map<std::string, std::vector<std::string>> by_host) {
    return [by_host](const std::string& url) -> common::Expected<std::vector<std::string>> {
        auto found = by_host.find(common::url::parse(url)->hostname());
        if (found == by_host.end()) return std::vector<std::string>{"direct://"};
        return found->second;
    };
}

TEST(DesktopProxy, EachServiceRequestGoesWhereTheResolverSays) {
    FakeService fake;
    fake.set_default("POST", PAIR, FakeReply::json(200, PAIRED));
    LoopbackProxy proxy(fake.port());
    // libcurl's own reading of the environment would send the requests to this one, or straight past
    // the resolver's proxy for 127.0.0.1.
    LoopbackProxy decoy(fake.port());
    support::ScopedEnv env;
    env.set("http_proxy", decoy.address("http")).set("no_proxy", "127.0.0.1");
    for (const char* name : {"HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"}) env.unset(name);
    const std::string port = std::to_string(fake.port());
    const std::string secret = "s3cret";
    const std::string closed = "http://user:" + secret + "@127.0.0.1:" + std::to_string(closed_port());
    const std::string closed_socks = "socks5://127.0.0.1:" + std::to_string(closed_port());
    const std::string unsupported = "ftp://user:" + secret + "@127.0.0.1:21";

    struct Case {
        std::string name;
        platform::proxy::Resolver resolver;
        std::string host;  // of the service's address
        std::string outcome;  // "paired", the error's text, or empty for an error of the HTTP client's words
        std::vector<std::string> proxied;
        std::optional<FakeReply> reply = std::nullopt;  // the service's, instead of its pairing
    };
    const Case cases[] = {
        {"direct", answering(nullptr), "localhost", "paired", {}},
        {"http", answering(proxy.address("http").c_str()), "127.0.0.1", "paired",
         {"http http://127.0.0.1:" + port + PAIR}},
        // Credentials as GNOME's resolver gives them, percent-encoded.
        {"http with credentials", answering(proxy.address("http", "us%20er:p%40" + secret).c_str()), "127.0.0.1",
         "paired",
         {"http http://127.0.0.1:" + port + PAIR + " auth Basic " + common::base64::encode("us er:p@" + secret)}},
        // GNOME's SOCKS setting, and plain SOCKS5: the proxy is given the name to resolve, as with the pages.
        {"socks", answering(proxy.address("socks").c_str()), "localhost", "paired", {"socks5 localhost:" + port}},
        {"socks5", answering(proxy.address("socks5").c_str()), "localhost", "paired", {"socks5 localhost:" + port}},
        {"socks5 with credentials", answering(proxy.address("socks5", "user:" + secret).c_str()), "localhost",
         "paired", {"socks5 localhost:" + port + " login user:" + secret}},
        {"failed lookup",
         [](const std::string&) -> common::Expected<std::vector<std::string>> {
             return common::unexpected("Could not start proxy autoconfiguration helper");
         },
         "127.0.0.1", "no answer: Could not start proxy autoconfiguration helper", {}},
        {"unsupported", answering(unsupported.c_str()), "127.0.0.1", "no answer: unsupported proxy type ftp", {}},
        // What libproxy passes on from a proxy variable without its scheme: the host is no scheme.
        {"without a scheme", answering_lists({{"127.0.0.1", {"proxy.example:3128"}}}), "127.0.0.1",
         "no answer: unsupported proxy type (none)", {}},
        {"proxy not there, with credentials", answering(closed.c_str()), "127.0.0.1", "", {}},
        // A list of answers is tried in turn, as GIO's own connections do, passing over those that cannot
        // be reached or used.
        {"closed, then the proxy", answering_lists({{"127.0.0.1", {closed, proxy.address("http")}}}), "127.0.0.1",
         "paired", {"http http://127.0.0.1:" + port + PAIR}},
        {"closed, then direct", answering_lists({{"127.0.0.1", {closed, "direct://"}}}), "127.0.0.1", "paired", {}},
        {"unsupported, then the proxy", answering_lists({{"localhost", {unsupported, proxy.address("socks5")}}}),
         "localhost", "paired", {"socks5 localhost:" + port}},
        {"every answer closed", answering_lists({{"127.0.0.1", {closed, closed_socks}}}), "127.0.0.1",
         "no answer: Couldn't connect to server (through the proxy)", {}},
        // The service's reply ends the try, whatever its status: the request is not sent again directly.
        {"closed, then the proxy, whose reply is an error",
         answering_lists({{"127.0.0.1", {closed, proxy.address("http"), "direct://"}}}), "127.0.0.1", "HTTP 503",
         {"http http://127.0.0.1:" + port + PAIR}, FakeReply{503}},
    };
    support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = workstation::api::Api::create("http://" + c.host + ":" + port, std::nullopt,
                                                 std::chrono::seconds(10), c.resolver);
        ASSERT_TRUE(api) << api.error();
        if (c.reply) fake.enqueue("POST", PAIR, *c.reply);
        auto paired = api->pair("AB12CD34", std::nullopt);
        if (c.outcome == "paired") {
            EXPECT_TRUE(paired) << paired.error().text();
            EXPECT_EQ(fake.take_requests().size(), 1u);
        } else if (paired) {
            ADD_FAILURE() << "paired";
            fake.take_requests();
        } else {
            EXPECT_TRUE(paired.error().retryable());
            if (c.outcome.empty()) {
                EXPECT_FALSE(paired.error().status);
            } else {
                EXPECT_EQ(paired.error().text(), c.outcome);
            }
            EXPECT_EQ(paired.error().text().find(secret), std::string::npos) << paired.error().text();
            EXPECT_EQ(fake.take_requests().size(), paired.error().status ? 1u : 0u);
        }
        EXPECT_EQ(seen(proxy), c.proxied);
        EXPECT_EQ(seen(decoy), std::vector<std::string>{});
    }
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
}

// The updater asks for each address anew, a redirect's too: here the endpoint's host goes through the
// proxy and the host it redirects to is one the settings ignore, unless a row's resolver says otherwise.
TEST(DesktopProxy, TheUpdaterAsksForEveryAddressOfARedirect) {
    FakeService service(FakeService::Options{.https = true});
    LoopbackProxy proxy(service.port());
    support::TempDir dir;
    support::UpdateSigner signer;
    support::write_file(dir / "ca.pem", service.certificate_pem());
    const std::string port = std::to_string(service.port());
    const std::string here = "https://127.0.0.1:" + port;
    const char* const ignored[] = {"127.0.0.1", nullptr};
    updates::UpdaterSettings settings;
    settings.key = signer.key();
    settings.current = "0.1.0";
    settings.install_root = dir / "root";
    settings.test_ca_file = dir / "ca.pem";
    settings.resolver = answering(proxy.address("http").c_str(), ignored);
    service.set_default("GET", "/latest.json", FakeReply{302, "", {{"Location", here + "/moved.json"}}});
    service.set_default("GET", "/moved.json", FakeReply{204});
    service.set_default("GET", "/to-http.json", FakeReply{302, "", {{"Location", "http://127.0.0.1:" + port + "/moved.json"}}});
    service.set_default("GET", "/loop.json", FakeReply{302, "", {{"Location", "/loop.json"}}});

    // A proxy whose upstream is down: it refuses the tunnel, and the SOCKS5 connection.
    LoopbackProxy refusing(closed_port());
    const std::string latest = "https://localhost:" + port + "/latest.json";
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
    const std::string closed_socks = "socks5://127.0.0.1:" + std::to_string(closed_port());

    struct Case {
        std::string endpoint;
        std::string outcome;  // "up to date" or the error's text
        std::size_t requests;  // that reached the service
        std::vector<std::string> proxied;
        platform::proxy::Resolver resolver = nullptr;  // none: the settings' own
    };
    const Case cases[] = {
        {latest, "up to date", 2, {"connect localhost:" + port}},
        // Kept from libcurl's own redirects: HTTPS only, at most five.
        {here + "/to-http.json", "Protocol \"http\" not supported or disabled in libcurl", 1, {}},
        {here + "/loop.json", "Maximum (5) redirects followed", 6, {}},
        // Lists of answers, for the endpoint and for the host it redirects to, each tried in turn.
        {latest, "up to date", 2, {"connect localhost:" + port},
         answering_lists({{"localhost", {closed, proxy.address("http")}}, {"127.0.0.1", {closed, "direct://"}}})},
        {latest, "up to date", 2, {"connect localhost:" + port, "socks5 127.0.0.1:" + port},
         answering_lists({{"localhost", {"ftp://127.0.0.1:21", proxy.address("http")}},
                          {"127.0.0.1", {closed, proxy.address("socks5")}}})},
        {latest, "up to date", 2, {},
         answering_lists({{"localhost", {refusing.address("http"), "direct://"}},
                          {"127.0.0.1", {refusing.address("socks5"), "direct://"}}})},
        {latest, "Couldn't connect to server (through the proxy)", 0, {},
         answering_lists({{"localhost", {closed, closed_socks}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("row {}: {}", &c - cases, c.endpoint));
        updates::UpdaterSettings row = settings;
        if (c.resolver) row.resolver = c.resolver;
        auto updater = updates::self_updater(c.endpoint, row);
        ASSERT_TRUE(updater) << updater.error();
        auto checked = (*updater)->check();
        EXPECT_EQ(checked ? (*checked ? "update" : "up to date") : checked.error(), c.outcome);
        EXPECT_EQ(service.take_requests().size(), c.requests);
        EXPECT_EQ(seen(proxy), c.proxied);
    }
}

// Pairs once in a fresh process through a service client made as the app makes it, without an injected
// resolver: GNOME's settings `keyfile` under GNOME (the keyfile settings backend in a private folder), else
// not a GNOME session; `env` on top, the session bus disabled unless it names one. The helper prints its
// resolver's type, then "paired" or the error.
support::RunResult pair_in_fresh_process(std::uint16_t service_port, const std::string& keyfile,
                                         std::map<std::string, std::string> env) {
    support::TempDir home;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = home.path();
    env["XDG_CONFIG_HOME"] = home / "config";
    env["GSETTINGS_BACKEND"] = "keyfile";
    env.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // A sanitizer build's settings (no leak checking of GLib's caches) hold for the helper too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    if (!keyfile.empty()) {
        env["XDG_CURRENT_DESKTOP"] = "GNOME";
        std::filesystem::create_directories(home / "config/glib-2.0/settings");
        EXPECT_TRUE(support::write_file(home / "config/glib-2.0/settings/keyfile", keyfile));
    }
    return support::run({std::string(DOVREL_BINARY_DIR) + "/tests/proxy_pair",
                         "http://127.0.0.1:" + std::to_string(service_port)},
                        env);
}

// The app's own choice, in a fresh process each: GNOME's proxy settings under GNOME, the proxy environment
// elsewhere.
TEST(DesktopProxy, PairingFollowsTheDesktopsSettings) {
    FakeService fake;
    fake.set_default("POST", PAIR, FakeReply::json(200, PAIRED));
    LoopbackProxy proxy(fake.port()), decoy(fake.port());
    const std::string port = std::to_string(fake.port());
    // GNOME's manual proxy for HTTP, the loopback proxy, with these hosts ignored (GVariant text).
    auto gnome_manual = [&](const std::string& ignored) {
        return fmt::format("[system/proxy]\nmode='manual'\nignore-hosts={}\n\n[system/proxy/http]\nhost='127.0.0.1'\nport={}\n",
                           ignored, proxy.port());
    };

    struct Case {
        std::string name;
        std::string keyfile;  // GNOME's settings; none: not a GNOME session
        std::map<std::string, std::string> env;
        std::string resolver;
        bool proxied;
    };
    const Case cases[] = {
        {"GNOME, manual", gnome_manual("@as []"), {{"http_proxy", decoy.address("http")}},
         "GProxyResolverGnome", true},
        {"GNOME, manual, loopback ignored", gnome_manual("['127.0.0.0/8']"),
         {{"http_proxy", decoy.address("http")}}, "GProxyResolverGnome", false},
        {"environment", "", {{"http_proxy", proxy.address("http")}}, "GLibproxyResolver", true},
        {"environment, no_proxy", "", {{"http_proxy", proxy.address("http")}, {"no_proxy", "127.0.0.1"}},
         "GLibproxyResolver", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = pair_in_fresh_process(fake.port(), c.keyfile, c.env);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.resolver + "\npaired\n") << run.err;
        EXPECT_EQ(fake.take_requests().size(), 1u);
        EXPECT_EQ(seen(proxy), c.proxied ? std::vector<std::string>{"http http://127.0.0.1:" + port + PAIR}
                                         : std::vector<std::string>{});
        EXPECT_EQ(seen(decoy), std::vector<std::string>{});
    }
}

// Whether this machine runs PAC scripts for GNOME's automatic proxy: GLib's PAC runner service, and a PAC
// engine for libproxy, which it uses.
std::optional<std::string> no_pac_runner() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus to start GLib's PAC runner on";
    if (!std::filesystem::exists("/usr/share/dbus-1/services/org.gtk.GLib.PACRunner.service"))
        return "no PAC runner (glib-networking-services)";
    std::error_code error;
    for (const auto& arch : std::filesystem::directory_iterator("/usr/lib", error)) {
        for (const auto& version : std::filesystem::directory_iterator(arch.path() / "libproxy", error)) {
            if (std::filesystem::exists(version.path() / "modules/pacrunner_webkit.so")) return std::nullopt;
        }
    }
    return "no PAC engine for libproxy (libproxy1-plugin-webkit)";
}

// GNOME's automatic proxy with the usual company PAC script, a list whose first proxy is down: pairing goes
// on through the next one, as the pages do.
TEST(DesktopProxy, PairingTriesEachAnswerOfGnomesPacScript) {
    if (auto why = no_pac_runner()) GTEST_SKIP() << *why;
    FakeService fake, pac_server;
    fake.set_default("POST", PAIR, FakeReply::json(200, PAIRED));
    LoopbackProxy proxy(fake.port());
    pac_server.set_default("GET", "/proxy.pac",
                           FakeReply{200,
                                     fmt::format("function FindProxyForURL(url, host) {{ return \"PROXY 127.0.0.1:{}; "
                                                 "PROXY 127.0.0.1:{}\"; }}",
                                                 closed_port(), proxy.port()),
                                     {{"Content-Type", "application/x-ns-proxy-autoconfig"}}});
    const std::string keyfile = fmt::format(
        "[system/proxy]\nmode='auto'\nautoconfig-url='{}/proxy.pac'\nignore-hosts=@as []\n", pac_server.base_url());

    auto run = pair_in_fresh_process(fake.port(), keyfile,
                                     {{"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "GProxyResolverGnome\npaired\n") << run.err;
    EXPECT_EQ(fake.take_requests().size(), 1u);
    EXPECT_EQ(seen(proxy), std::vector<std::string>{"http http://127.0.0.1:" + std::to_string(fake.port()) + PAIR});
}

}  // namespace
