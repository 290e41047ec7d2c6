#include "logging.h"

#include <cstdio>

namespace logging {

// Placeholder until the file logger lands: standard error only.
void log(Level level, std::string_view message) {
    if (level == Level::Debug || level == Level::Trace) return;
    static const char* names[] = {"ERROR", "WARN ", "INFO "};
    std::fprintf(stderr, "%s %.*s\n", names[static_cast<int>(level)], static_cast<int>(message.size()),
                 message.data());
}

}  // namespace logging
