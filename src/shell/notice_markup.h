// Body text for notification servers that read markup in bodies (the "body-markup" capability): the
// three characters that start markup become entities, so "Jan & Marie <3" shows as written. Only these
// three: a server shows other entities ("&#39;") as they are written. Summaries are plain text on every
// server and are never escaped.
#pragma once

#include <string>
#include <string_view>

namespace shell {

std::string escape_markup(std::string_view text);

}  // namespace shell
