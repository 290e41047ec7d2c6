// Fuzzes the identity file's element reader and the holder name built from it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "workstation/card.h"
#include "workstation/tlv.h"

namespace {

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace tlv = workstation::tlv;
    const std::span<const uint8_t> input(data, size);
    const auto parsed = tlv::parse(input);
    if (parsed) {
        // Every element costs at least a tag and a length byte besides its value.
        size_t used = 0;
        for (const auto& [tag, value] : *parsed) used += 2 + value.size();
        if (used > size) __builtin_trap();
        for (const auto& [tag, value] : *parsed) {
            const std::string text = workstation::card::text(*parsed, tag);
            if (!text.empty() && (is_ascii_blank(text.front()) || is_ascii_blank(text.back()))) __builtin_trap();
        }
    }
    const auto name = workstation::card::holder_name(input);
    if (name && (name->empty() || !parsed)) __builtin_trap();
    return 0;
}
