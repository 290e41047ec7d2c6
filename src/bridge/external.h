// Two guards the pages' commands and the services share: site-relative paths and external links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/url.h"
#include "shell/app.h"

namespace bridge {

// The absolute address of a site-relative `path` ("/help", "/x?y#z") on the site's own origin, or none:
// refused when empty, not starting with "/", starting with "//", holding a backslash, not resolving, or
// resolving to another origin.
std::optional<std::string> site_path(const common::url::Url& site, std::string_view path);

// The body of open_external: hands an https (or loopback http) address to the system. Errors: "not a URL",
// "https only", or the opener's error text.
common::Status open_external(shell::App& app, std::string_view text);

}  // namespace bridge
