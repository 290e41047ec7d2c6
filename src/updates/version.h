// Semantic versions as the update endpoint announces them: "major.minor.patch", an optional pre-release
// part after "-" and an optional build part after "+". Leading "v" characters are ignored.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace updates {

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
    std::vector<std::string> build;  // dot-separated identifiers; empty: none

    // Numbers first, then the pre-release part (a release ranks above its pre-releases), then the build
    // part (none ranks below any). Identifiers: numeric ones by value and below alphanumeric ones, which
    // compare by their ASCII text; a shorter list that is a prefix of a longer one ranks below it.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

    std::string text() const;
};

// The version text without its leading "v" characters.
std::string_view strip_v(std::string_view text);

// Reads a version; the error names the text.
common::Expected<Version> parse_version(std::string_view text);

}  // namespace updates
