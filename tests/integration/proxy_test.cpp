// The desktop's proxy for the service client and the updater: each request goes where the proxy resolver
// says for its own address, through a recording loopback proxy in front of the fake service.
#include <gtest/gtest.h>

#include <cstdlib>

#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/base64.h"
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

// A loopback port where nothing listens.
std::uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A resolver that always gives this one answer (GIO's own simple resolver), none: "direct://".
platform::proxy::Resolver answering(const char* answer, const char* const* ignored = nullptr) {
    g_autoptr(GProxyResolver) resolver = g_simple_proxy_resolver_new(answer, const_cast<char**>(ignored));
    return platform::proxy::of(resolver);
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

    struct Case {
        std::string name;
        platform::proxy::Resolver resolver;
        std::string host;  // of the service's address
        std::string outcome;  // "paired", the error's text, or empty for an error of the HTTP client's words
        std::vector<std::string> proxied;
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
        {"unsupported", answering(("ftp://user:" + secret + "@127.0.0.1:21").c_str()), "127.0.0.1",
         "no answer: unsupported proxy type ftp", {}},
        {"proxy not there, with credentials", answering(closed.c_str()), "127.0.0.1", "", {}},
    };
    support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = workstation::api::Api::create("http://" + c.host + ":" + port, std::nullopt,
                                                 std::chrono::seconds(10), c.resolver);
        ASSERT_TRUE(api) << api.error();
        auto paired = api->pair("AB12CD34", std::nullopt);
        if (c.outcome == "paired") {
            EXPECT_TRUE(paired) << paired.error().text();
            EXPECT_EQ(fake.take_requests().size(), 1u);
        } else if (paired) {
            ADD_FAILURE() << "paired";
            fake.take_requests();
        } else {
            EXPECT_FALSE(paired.error().status);
            EXPECT_TRUE(paired.error().retryable());
            if (!c.outcome.empty()) {
                EXPECT_EQ(paired.error().text(), c.outcome);
            }
            EXPECT_EQ(paired.error().text().find(secret), std::string::npos) << paired.error().text();
            EXPECT_TRUE(fake.take_requests().empty());
        }
        EXPECT_EQ(seen(proxy), c.proxied);
        EXPECT_EQ(seen(decoy), std::vector<std::string>{});
    }
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
}

// The updater asks for each address anew, a redirect's too: here the endpoint's host goes through the
// proxy and the host it redirects to is one the settings ignore.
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

    struct Case {
        std::string endpoint;
        std::string outcome;  // "up to date" or the error's text
        std::size_t requests;  // that reached the service
        std::vector<std::string> proxied;
    };
    const Case cases[] = {
        {"https://localhost:" + port + "/latest.json", "up to date", 2, {"connect localhost:" + port}},
        // Kept from libcurl's own redirects: HTTPS only, at most five.
        {here + "/to-http.json", "Protocol \"http\" not supported or disabled in libcurl", 1, {}},
        {here + "/loop.json", "Maximum (5) redirects followed", 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto updater = updates::self_updater(c.endpoint, settings);
        ASSERT_TRUE(updater) << updater.error();
        auto checked = (*updater)->check();
        EXPECT_EQ(checked ? (*checked ? "update" : "up to date") : checked.error(), c.outcome);
        EXPECT_EQ(service.take_requests().size(), c.requests);
        EXPECT_EQ(seen(proxy), c.proxied);
    }
}

// The app's own choice, without an injected resolver, in a fresh process each: GNOME's proxy settings
// under GNOME (the keyfile settings backend in a private folder), the proxy environment elsewhere.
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
        support::TempDir home;
        std::map<std::string, std::string> env = c.env;
        env["PATH"] = "/usr/bin:/bin";
        env["HOME"] = home.path();
        env["XDG_CONFIG_HOME"] = home / "config";
        env["GSETTINGS_BACKEND"] = "keyfile";
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        // A sanitizer build's settings (no leak checking of GLib's caches) hold for the helper too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env[name] = value;
        }
        if (!c.keyfile.empty()) {
            env["XDG_CURRENT_DESKTOP"] = "GNOME";
            std::filesystem::create_directories(home / "config/glib-2.0/settings");
            ASSERT_TRUE(support::write_file(home / "config/glib-2.0/settings/keyfile", c.keyfile));
        }
        auto run = support::run({std::string(DOVREL_BINARY_DIR) + "/tests/proxy_pair", "http://127.0.0.1:" + port}, env);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.resolver + "\npaired\n") << run.err;
        EXPECT_EQ(fake.take_requests().size(), 1u);
        EXPECT_EQ(seen(proxy), c.proxied ? std::vector<std::string>{"http http://127.0.0.1:" + port + PAIR}
                                         : std::vector<std::string>{});
        EXPECT_EQ(seen(decoy), std::vector<std::string>{});
    }
}

}  // namespace
