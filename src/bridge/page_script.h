// The page objects.
//
// The page script (page_script.js, compiled in) runs at the start of every document of a window's main frame
// (never in frames inside a page) and defines `dovrelDesktop` on pages of the site's origin and `dovrelStart` on
// the app's own start page: frozen objects on non-writable, non-configurable, non-enumerable window properties.
// Who may call which command is the permission authority's (permissions.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace bridge {

// The 13 feature names of dovrelDesktop.features, in order.
extern const std::vector<std::string> FEATURES;

// A JS expression evaluating to a function of the shell's page-side invoke entry (shell::App::set_page_script).
std::string init_script(const common::url::Url& site);

namespace embedded {
// The bytes of a script of src/bridge compiled into the binary ("page_script.js"), or none (cmake/embed.cmake).
std::optional<std::string_view> find(std::string_view path);
}  // namespace embedded

}  // namespace bridge
