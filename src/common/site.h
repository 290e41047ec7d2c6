// The service's site address, fixed at start (DOVREL_SITE_URL or the built-in default) and never changed:
// managed state registered before any window exists, read without a lock. Its origin is the one the pages'
// permissions, the page script, the navigation rules and site-relative paths follow.
#pragma once

#include "common/url.h"

namespace common {

struct Site {
    url::Url url;
};

}  // namespace common
