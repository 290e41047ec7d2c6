/*
 * Parses an address first and decides on the parsed result. One function resolves a path against
 * the site and returns it only if the origin stayed the same; the other passes an address to the
 * system once its scheme is accepted.
 */
#include "bridge/external.h"

#include "platform/logging.h"
#include "windows/route.h"
#include "windows/windows.h"
#include "common/url.h"

namespace bridge {

std::optional<std::string> site_path(const common::url::Url& site, std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    if (path.size() > 1 && path[1] == '/') return std::nullopt;  // a network-path reference: another host
    if (path.find('\\') != std::string_view::npos) return std::nullopt;
    auto url = common::url::parse(path, &site);
    // Opaque origins all read "null" and would compare equal to each other, so that value is
    // refused before the comparison.
    if (!url || url->origin() == "null" || url->origin() != site.origin()) return std::nullopt;
    return url->href();
}

common::Status open_external(shell::App& app, std::string_view text) {
    auto url = common::url::parse(text);
    if (!url) return common::unexpected("not a URL");
    const std::string href = url->href();
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    if (href.rfind("https://", 0) != 0 && !common::url::is_loopback_http(href)) {
        return common::unexpected("https only");
    }
    platform::logging::info("external (bridge): {}", platform::logging::redact_url(url->href()));
    return windows::open_uri(app, href);
}

}  // namespace bridge
