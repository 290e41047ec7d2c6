// proxy_pair <API base>: pairs once through a service client made as the app makes it (no explicit
// proxy), so that a test can run it under an environment of its own: GIO picks its default proxy resolver
// and the settings backend once per process. Prints the resolver's type, then "paired" or the error.
#include <cstdio>

#include <gio/gio.h>

#include "workstation/api.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: proxy_pair <API base>\n");
        return 2;
    }
    std::printf("%s\n", G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()));
    auto api = workstation::api::Api::create(argv[1]);
    if (!api) {
        std::printf("%s\n", api.error().c_str());
        return 1;
    }
    auto paired = api->pair("AB12CD34", std::nullopt);
    std::printf("%s\n", paired ? "paired" : paired.error().text().c_str());
    return 0;
}
