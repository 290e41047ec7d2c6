/*
 * Works out two things from the machine's surroundings: the base address for API requests and a
 * display name for the computer. The one-argument api_url only fetches the environment value; the
 * other picks a candidate, cleans it and accepts or refuses it. computer_name tries the
 * machine-info text first and the host name second, and both go through name_of, so a blank name
 * counts as no name.
 */
#include "workstation/api_address.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/text.h"

namespace workstation::api_address {
namespace {

using common::text::trim;

// Whether a text is well-formed UTF-8 (an environment value that is not is ignored).
bool valid_utf8(std::string_view s) { return common::text::decode_lossy(s) == s; }

// A name as shown: decoded lossily and trimmed; none when blank.
std::optional<std::string> name_of(std::string_view raw) {
    // Must outlive `name`, which is only a view into it; the return therefore copies.
    const std::string decoded = common::text::decode_lossy(raw);
    std::string_view name = trim(decoded);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace


common::Expected<std::string> api_url(const common::url::Url& site, const std::optional<std::string>& env_value) {
    std::string candidate;
    if (env_value && valid_utf8(*env_value) && !trim(*env_value).empty()) {
        candidate = *env_value;
    } else {
        candidate = site.origin();
        // The web front end's dev server runs on 5173; its API runs on 8000.
        if (common::url::is_loopback_http(candidate) && site.port_number() == 5173) {
            candidate = candidate.substr(0, candidate.size() - 4) + "8000";
        }
    }
    std::string_view result = trim(candidate);
    while (!result.empty() && result.back() == '/') result.remove_suffix(1);
    if (result.starts_with("https://") || common::url::is_loopback_http(result)) return std::string(result);
    return common::unexpected(fmt::format("refusing a non-HTTPS API address: {}", result));
}

common::Expected<std::string> api_url(const common::url::Url& site) {
    const char* env = std::getenv("DOVREL_API_URL");
    // A null pointer must not reach the string constructor, hence the test; a variable set to
    // nothing arrives as an empty string and counts as blank.
    return api_url(site, env ? std::optional<std::string>(env) : std::nullopt);
}

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
    std::optional<std::string> found;
    std::istringstream lines{std::string(machine_info)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view l = trim(line);
        if (!l.starts_with("PRETTY_HOSTNAME=")) continue;
        std::string_view raw = l.substr(sizeof("PRETTY_HOSTNAME=") - 1);
        // Shell-style value: double quotes with backslash escapes, single quotes literal, or bare.
        std::string value;
        // The quote character now open, or 0 outside quotes. The value "Front \"desk\"" in double
        // quotes gives Front "desk".
        char quote = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            // Comes before the backslash test because a backslash inside single quotes is an
            // ordinary character.
            if (quote == '\'') {
                if (c == '\'') quote = 0;
                else value += c;
            } else if (c == '\\' && i + 1 < raw.size() && (quote == 0 || std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos)) {
                // Bare text drops the backslash before any character, so a\nb gives anb; inside
                // double quotes only ", \, $ and ` can be escaped, so the same text stays a\nb.
                value += raw[++i];
            } else if (quote == '"') {
                if (c == '"') quote = 0;
                else value += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else {
                value += c;
            }
        }
        found = std::move(value);  // the last assignment wins, as in a shell
    }
    if (!found) return std::nullopt;
    return name_of(*found);
}

std::optional<std::string> computer_name() {
    std::ifstream file("/etc/machine-info", std::ios::binary);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        if (auto name = pretty_hostname(text.str())) return name;
    }
    // Zero-filled and offered one byte short, so the text stays terminated even if a long name is
    // cut.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    return name_of(host);
}

}  // namespace workstation::api_address
