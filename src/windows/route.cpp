#include "windows/route.h"

#include <fmt/format.h>

#include "shell/app.h"

namespace windows {

namespace {

bool same_origin(const common::url::Url& a, const common::url::Url& b) {
    // An opaque origin ("null") equals no other origin, not even another opaque one.
    const std::string origin = a.origin();
    return origin != "null" && origin == b.origin();
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

Target route(const common::url::Url& url, const common::url::Url& site) {
    const std::string scheme = url.scheme();
    if (scheme == shell::APP_SCHEME) return Target::Inside;
    if (scheme == "data" || scheme == "about") return Target::Inside;
    if (scheme == "blob") return same_origin(url, site) ? Target::Inside : Target::Refused;
    if (scheme == "http" || scheme == "https") {
        return same_origin(url, site) ? Target::Inside : Target::External;
    }
    if (scheme == "mailto" || scheme == "tel") return Target::External;
    return Target::Refused;
}

Navigation on_navigation(const common::url::Url& url, const common::url::Url& site, bool user_action) {
    switch (route(url, site)) {
        case Target::Inside: return Navigation::Allow;
        case Target::External: return user_action ? Navigation::OpenExternal : Navigation::Block;
        case Target::Refused: return Navigation::Refuse;
    }
    return Navigation::Refuse;
}

NewWindow on_new_window(const common::url::Url& url, const common::url::Url& site, bool user_action) {
    switch (route(url, site)) {
        case Target::Inside:
            // window.open() without an address asks for about:blank: no window.
            return url.scheme() == "about" ? NewWindow::Refuse : NewWindow::Open;
        case Target::External: return user_action ? NewWindow::OpenExternal : NewWindow::Block;
        case Target::Refused: return NewWindow::Refuse;
    }
    return NewWindow::Refuse;
}

bool is_print_ready(const common::url::Url& url) {
    if (url.scheme() != "blob") return false;
    return url.hash() == "#dovrel-print" || ends_with(url.pathname(), "%23dovrel-print");
}

std::string next_label() {
    return fmt::format("w{}", WINDOW_COUNTER.fetch_add(1));
}

}  // namespace windows
