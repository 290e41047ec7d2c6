// Names the calling thread, so `top -H`, /proc/<pid>/task/*/comm and a debugger show what runs. The kernel keeps
// 15 bytes of a name; a longer literal does not compile.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace platform {

template <std::size_t N>
void name_this_thread(const char (&name)[N]) {
    static_assert(N <= 16, "a thread name holds 15 characters at most");
    pthread_setname_np(pthread_self(), name);
}

}  // namespace platform
