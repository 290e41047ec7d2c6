// Fuzzes the reader of the offline cache's keychain record: a key it reads is written back as a record
// that reads as the same key, in the one written form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "offline_cache/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto key = offline_cache::from_stored(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!key) return 0;
    const std::string stored = offline_cache::to_stored(*key);
    const auto back = offline_cache::from_stored(stored);
    if (!back || !(*back == *key)) __builtin_trap();
    if (offline_cache::to_stored(*back) != stored) __builtin_trap();
    return 0;
}
