// Fuzzes the sealed file opener under a fixed key.
//
// The input is taken twice: as the bytes of a file, which must be refused (nobody without the key can make
// a file that opens), and as a snapshot's text, which is sealed and opened again: it opens to itself when it
// is one JSON value and is refused as "not JSON" otherwise; one changed bit, or the key of another member,
// refuses it as "not authentic".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "offline_cache/seal.h"

namespace {

offline_cache::Key key_of(std::string owner) {
    offline_cache::Key key;
    key.owner = std::move(owner);
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<unsigned char>(0xA5 ^ (i * 7));
    return key;
}

const offline_cache::Key KEY = key_of("member-8f2c");
const offline_cache::Key OTHER_MEMBER = key_of("member-8f2d");
constexpr offline_cache::Nonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Whether the text is one JSON value, by the app's own reader; none when it cannot tell (it stops at a
// nesting deeper than it reads, before it would see the rest). A leading byte-order mark, which that reader
// skips, is no part of JSON text: the page could not read the snapshot, so it does not open.
// An integer beyond 64 bits, which that reader takes as a double, is refused by the check of a snapshot (the
// app's writer never writes one); a text with 20 digits in a row is left untold.
std::optional<bool> is_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return false;
    std::size_t run = 0;
    for (char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= 20) return std::nullopt;
    }
    auto value = common::json::parse_lenient(text);
    if (value) return true;
    if (value.error().rfind("nested deeper than", 0) == 0) return std::nullopt;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto opened = offline_cache::open(KEY, input);
    if (opened) __builtin_trap();
    if (opened.error() != (size < offline_cache::SEAL_OVERHEAD ? "too short" : "not authentic")) __builtin_trap();

    auto sealed = offline_cache::seal_with_nonce(KEY, NONCE, input);
    if (!sealed || sealed->size() != size + offline_cache::SEAL_OVERHEAD) __builtin_trap();
    const auto back = offline_cache::open(KEY, *sealed);
    const auto json = is_json(input);
    if (back ? *back != input || json == false : back.error() != "not JSON" || json == true) __builtin_trap();

    const auto elsewhere = offline_cache::open(OTHER_MEMBER, *sealed);
    if (elsewhere || elsewhere.error() != "not authentic") __builtin_trap();
    const std::size_t bit = (size * 131 + (size ? data[0] : 0)) % (sealed->size() * 8);
    (*sealed)[bit / 8] = static_cast<char>((*sealed)[bit / 8] ^ (1 << (bit % 8)));
    const auto changed = offline_cache::open(KEY, *sealed);
    if (changed || changed.error() != "not authentic") __builtin_trap();
    return 0;
}
