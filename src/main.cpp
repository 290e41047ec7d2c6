#include <cstdio>

int main() {
    std::puts("dovrel-desktop " DOVREL_VERSION);
    return 0;
}
