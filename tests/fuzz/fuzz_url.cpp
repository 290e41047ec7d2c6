// Fuzzes the URL parser, on its own and against a base.
//
// The input is a base address, a line feed, then an address read against that base (no line feed: the
// whole input is read on its own). Whatever parses serializes to an `href` that parses, on its own, to
// itself, with the same origin, path, query and fragment. An outside value put in a path through
// `percent_encode_path_segment` stays that one segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.h"

namespace {

namespace url = common::url;

void check(const url::Url& parsed) {
    const std::string href = parsed.href();
    const auto again = url::parse(href);
    if (!again || again->href() != href) __builtin_trap();
    if (again->origin() != parsed.origin() || again->pathname() != parsed.pathname() ||
        again->search() != parsed.search() || again->hash() != parsed.hash() || again->host() != parsed.host())
        __builtin_trap();
    (void)url::is_loopback_http(href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto alone = url::parse(input)) check(*alone);

    if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
        if (const auto base = url::parse(input.substr(0, newline))) {
            check(*base);
            if (const auto relative = url::parse(input.substr(newline + 1), &*base)) check(*relative);
        }
    }

    static const auto api = url::parse("https://api.dovrel.example/api/v1/");
    // "." and ".." stay dot segments whatever the encoding (the URL rules read "%2E" as a dot too): those two
    // texts are left out here.
    const std::string segment = url::percent_encode_path_segment(input);
    if (segment != "." && segment != "..") {
        const auto placed = url::parse(api->href() + "jobs/" + segment + "/result");
        if (!placed || placed->pathname() != "/api/v1/jobs/" + segment + "/result" || !placed->search().empty() ||
            !placed->hash().empty())
            __builtin_trap();
    }
    return 0;
}
