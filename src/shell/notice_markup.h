// Text for notification servers that read markup in bodies (the "body-markup" capability): the five
// characters that markup gives a meaning to become entities, so "Jan & Marie <3" shows as written.
#pragma once

#include <string>
#include <string_view>

namespace shell {

std::string escape_markup(std::string_view text);

}  // namespace shell
