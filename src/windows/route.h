// Where an address a page tries to reach may go: inside the app, to the system, or nowhere.
// Pure rules over parsed URLs; the window handlers in windows.cpp apply them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/url.h"

namespace windows {

enum class Target {
    Inside,    // load it in the app's own web view
    External,  // do not load it; hand it to the system
    Refused,   // do not load it at all
};

// The first matching rule wins: the app scheme (shell::APP_SCHEME, the only built-in origin: no host name
// such as "localhost" ever counts as one); then by scheme: data and about inside, blob inside when
// its origin is the site's, http/https inside when same-origin else external, mailto/tel external, the
// rest refused.
Target route(const common::url::Url& url, const common::url::Url& site);

// What the navigation handler does with a top-level navigation. An external address goes to the system
// only when the user asked for it (a click, a key); a page's script cannot open other applications.
enum class Navigation { Allow, OpenExternal, Block, Refuse };
Navigation on_navigation(const common::url::Url& url, const common::url::Url& site, bool user_action);

// What the new-window handler does with a pop-up request; another site without the user's action is
// blocked as a navigation to it is.
enum class NewWindow { Open, OpenExternal, Block, Refuse };
NewWindow on_new_window(const common::url::Url& url, const common::url::Url& site, bool user_action);

// A blob page whose fragment is "dovrel-print", or whose path ends with "%23dovrel-print".
bool is_print_ready(const common::url::Url& url);

// Labels of the windows other than "main": "w1", "w2", ... never reused within a run.
inline std::atomic<std::uint32_t> WINDOW_COUNTER{1};
std::string next_label();

}  // namespace windows
