// Files compiled into the binary (the folder start/ of the source tree), by relative path.
#pragma once

#include <optional>
#include <string_view>

namespace common::assets {

struct Asset {
    const char* path;
    std::string_view bytes;
};

// The bytes of a built-in file ("index.html"), or none.
std::optional<std::string_view> find(std::string_view path);

}  // namespace common::assets
