// Fuzzes the settings file reader: a record it reads is written back (as the app saves it) as text that
// reads as the same record, and that text is the one the record writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace settings = platform::settings;
    const auto read = settings::from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read) return 0;
    const std::string written = settings::to_text(*read);
    const auto back = settings::from_text(written);
    if (!back || !(*back == *read)) __builtin_trap();
    if (settings::to_text(*back) != written) __builtin_trap();
    return 0;
}
