// update_install <root> <version> <package.tar.gz>: installs a package as the updater does, so that a
// test can kill it part-way.
#include <cstdio>

#include "support/temp_env.h"
#include "updates/install.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_install <root> <version> <package.tar.gz>\n");
        return 2;
    }
    auto installed = updates::install::install_package(argv[1], argv[2], support::read_file(argv[3]));
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    return 0;
}
