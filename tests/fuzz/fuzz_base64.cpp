// Fuzzes the strict base64 codec: any bytes round-trip, and a text the decoder takes is exactly the
// encoding of what it decodes to (so a secret read back is the one that was written).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace base64 = common::base64;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string encoded = base64::encode(input);
    if (encoded.size() != (size + 2) / 3 * 4) __builtin_trap();
    const auto back = base64::decode(encoded);
    if (!back || *back != input) __builtin_trap();

    if (const auto decoded = base64::decode(input); decoded) {
        if (base64::encode(*decoded) != input) __builtin_trap();
    } else if (decoded.error().empty()) {
        __builtin_trap();
    }
    return 0;
}
