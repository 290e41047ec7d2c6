// Fuzzes the reader of a printer's GET_DEVICE_ID reply and the "KEY:value;" fields of the identifier: the
// input is the reply as the printer sends it, and also an identifier text on its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "workstation/printing/ieee1284.h"

namespace {

namespace ieee1284 = workstation::printing::ieee1284;

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void check_fields(std::string_view device_id) {
    for (const auto& [key, value] : ieee1284::fields(device_id)) {
        if (key.empty() || value.empty()) __builtin_trap();
        if (std::any_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == ':' || c == ';'; }))
            __builtin_trap();
        if (value.find(';') != std::string::npos) __builtin_trap();
        if (is_ascii_blank(key.front()) || is_ascii_blank(key.back()) || is_ascii_blank(value.front()) ||
            is_ascii_blank(value.back()))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> reply(data, size);
    if (const auto text = ieee1284::from_wire(reply)) {
        // The length counts its own two bytes; the text ends at the first NUL.
        if (size < 2) __builtin_trap();
        const std::size_t declared = std::size_t{data[0]} << 8 | data[1];
        const std::size_t end = std::min(declared, size);
        if (end <= 2) __builtin_trap();
        std::span<const unsigned char> body = reply.subspan(2, end - 2);
        body = body.first(static_cast<std::size_t>(std::find(body.begin(), body.end(), 0) - body.begin()));
        if (text->empty() || text->find('\0') != std::string::npos) __builtin_trap();
        if (common::text::decode_lossy(body).find(*text) == std::string::npos) __builtin_trap();
        if (is_ascii_blank(text->front()) || is_ascii_blank(text->back())) __builtin_trap();
        check_fields(*text);
    }
    check_fields(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
