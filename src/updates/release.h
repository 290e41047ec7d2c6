// The release record that the update endpoint answers with, read for this computer.
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64-tar": {"url": "https://...", "signature": "<base64 of a .minisig file>"}}}
//
// "name" stands in for a missing "version"; leading "v" characters are ignored. Without "platforms",
// "url" and "signature" at the top level give the package.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "updates/version.h"

namespace updates {

// The platform keys of this build, tried in this order.
inline constexpr const char* PLATFORM_KEYS[] = {"linux-x86_64-tar", "linux-x86_64"};

struct Release {
    Version version;
    std::string version_text;  // as announced, without leading "v"
    std::string url;
    std::string signature;  // base64 of the signature file
};

common::Expected<Release> parse_release(std::string_view body);

}  // namespace updates
