// The program's entry point: the start-up steps that need no service, then (once the desktop shell is
// built) its event loop.
#include <cstdio>
#include <string>
#include <vector>

#include "startup.h"

int main(int argc, char** argv) {
    auto prepared = startup::prepare(std::vector<std::string>(argv, argv + argc));
    if (!prepared) {
        std::fprintf(stderr, "%s\n", prepared.error().c_str());
        return startup::STOP_EXIT_CODE;
    }
    return 0;
}
