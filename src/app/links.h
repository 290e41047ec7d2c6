// Deep links on the app's own scheme (the application identifier). Of all such links only the return of a
// social sign-in (be.dovrel.desktop://auth/social?code=..&provider=..&socialError=..) is acted on: the main
// window comes forward and every page receives the event "dovrel-desktop:social". Other links are logged
// and ignored.
#pragma once

#include <string>
#include <string_view>

#include "common/url.h"
#include "shell/app.h"

namespace app::links {

// The deep-link listener: `payload` is a JSON array of URL texts, one opening. When it is not such an
// array, or any element is not an absolute URL, the whole opening is dropped silently; otherwise each link
// goes to `open`, in order. Main thread.
void on_open_urls(shell::App& app, std::string_view payload);

// Handles one link. Main thread.
void open(shell::App& app, const common::url::Url& link);

// The sign-in detail of a query (with or without its leading "?"), as compact JSON: at most the members
// "code", "provider" and "socialError", first value of each, in that order.
std::string social_detail(std::string_view query);


}  // namespace app::links
