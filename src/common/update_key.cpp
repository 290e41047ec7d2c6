// The update key is the only value of the build that differs between a release and a test build, so it
// is compiled into this file alone: changing it rebuilds one small file.
#include "common/config.h"

namespace common::config {

std::string_view update_key() {
    std::string_view key = DOVREL_UPDATE_PUBKEY;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    return key;
}

}  // namespace common::config
