/*
 * Checks which API address a workstation uses and under what name it presents itself. api_url
 * takes the site's address and an optional override, and gives an address or the text of a
 * refusal; plain HTTP passes for loopback hosts alone, a rule tested separately through
 * is_loopback_http. The name comes from machine-info text, tested first on fixed samples and then
 * against the files of the machine running the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/temp_env.h"
#include "workstation/api_address.h"

namespace {

using workstation::api_address::api_url;
using common::url::is_loopback_http;

// The text must parse: the result is dereferenced whether or not the check held.
common::url::Url site(const std::string& text) {
    auto url = common::url::parse(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

// The override is trimmed of white space, Unicode's included, and of trailing slashes; if nothing
// is left, the site's origin counts. A loopback site on http port 5173 gets port 8000, while port
// 3000 or https keeps its own.
TEST(ApiUrl, FromTheEnvironmentOrTheSiteOrigin) {
    struct Case {
        std::string site;
        std::optional<std::string> env;
        std::string result;  // the address, or the whole error text
    };
    const Case cases[] = {
        {"https://app.dovrel.example/", "  https://api.example.org///  ", "https://api.example.org"},
        {"https://app.dovrel.example/", "https://api.example.org/base/", "https://api.example.org/base"},
        {"https://app.dovrel.example/", "http://api.example.org", "refusing a non-HTTPS API address: http://api.example.org"},
        {"https://app.dovrel.example/", "HTTPS://api.example.org", "refusing a non-HTTPS API address: HTTPS://api.example.org"},
        {"https://app.dovrel.example/", "https://", "refusing a non-HTTPS API address: https:"},
        {"https://app.dovrel.example/", " \t ", "https://app.dovrel.example"},
        {"https://app.dovrel.example/", "\xFF", "https://app.dovrel.example"},  // not UTF-8: ignored
        {"https://app.dovrel.example/", "\xC2\xA0https://api.example.org/\xE2\x80\x83", "https://api.example.org"},
        {"https://app.dovrel.example/", "http://localhost:5173", "http://localhost:5173"},
        {"https://app.dovrel.example:8443/app/x?y#z", std::nullopt, "https://app.dovrel.example:8443"},
        {"http://localhost:5173/app/", std::nullopt, "http://localhost:8000"},
        {"http://127.0.0.1:5173", std::nullopt, "http://127.0.0.1:8000"},
        {"http://[::1]:5173", std::nullopt, "http://[::1]:8000"},
        {"http://localhost:3000", std::nullopt, "http://localhost:3000"},
        {"https://localhost:5173", std::nullopt, "https://localhost:5173"},
        {"http://app.dovrel.example:5173", std::nullopt, "refusing a non-HTTPS API address: http://app.dovrel.example:5173"},
        {"http://localhost", "http://user@localhost:8000", "refusing a non-HTTPS API address: http://user@localhost:8000"},
        {"file:///tmp/x", std::nullopt, "refusing a non-HTTPS API address: null"},
    };
    for (const auto& c : cases) {
        // Value and error share one column, so a refusal where an address was due shows its text.
        auto result = api_url(site(c.site), c.env);
        EXPECT_EQ(result ? *result : result.error(), c.result) << c.site << " / " << c.env.value_or("(unset)");
    }
}

TEST(ApiUrl, LoopbackHttpIsDecidedOnTheParsedAddress) {
    for (const char* yes : {"http://localhost", "http://localhost/", "http://localhost:8000", "http://127.0.0.1:8000/x",
                            "http://[::1]:8000", "http://127.1.2.3", "http://LOCALHOST:8000", "http://127.1:8000"}) {
        EXPECT_TRUE(is_loopback_http(yes)) << yes;
    }
    for (const char* no : {"http://localhostx", "http://localhost.example.org", "http://[::1]a", "https://localhost",
                           "http://user:pw@localhost", "http://localhost@example.org", "http://128.0.0.1",
                           "http://127.0.0.1.example.org", "http://[::2]", "localhost:8000", "", "http://"}) {
        EXPECT_FALSE(is_loopback_http(no)) << no;
    }
}

// Quotes of either kind are taken off and backslash escapes undone within double quotes. An empty
// or blank name counts as none, so that the caller can fall back on the host name.
TEST(ComputerName, PrettyHostnameOfMachineInfo) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"PRETTY_HOSTNAME=\"Jan's desk\"\nCHASSIS=desktop\n", "Jan's desk"},
        {"# comment\nPRETTY_HOSTNAME=Reception\n", "Reception"},
        {"PRETTY_HOSTNAME='Room \"3\"'", "Room \"3\""},
        {"PRETTY_HOSTNAME=\"A \\\"B\\\" \\\\ C\"", "A \"B\" \\ C"},
        {"PRETTY_HOSTNAME=\"  \"\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"Caf\xC3\xA9 \xFF\"", "Caf\xC3\xA9 \xEF\xBF\xBD"},  // invalid bytes become U+FFFD
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"CHASSIS=laptop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(workstation::api_address::pretty_hostname(text), name) << text;
}

// The expected name is worked out from the machine itself, so the test holds wherever it runs; the
// pretty name wins over the kernel's host name.
TEST(ComputerName, ThisMachinesPrettyNameElseItsHostName) {
    std::string host = support::read_file("/proc/sys/kernel/hostname");
    while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
    ASSERT_FALSE(host.empty()) << "this machine has no host name";
    const auto pretty = workstation::api_address::pretty_hostname(support::read_file("/etc/machine-info"));
    EXPECT_EQ(workstation::api_address::computer_name(), pretty.value_or(host));
}

}  // namespace
