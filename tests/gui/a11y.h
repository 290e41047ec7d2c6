// What a screen reader reads of a running program: its accessible elements over AT-SPI (the session bus
// starts the accessibility bus on demand). A page's text is read here as the user would meet it.
#pragma once

#include <string>
#include <vector>

namespace gui::a11y {

// Every named accessible element of process `pid`, depth first, as "role: name" ("heading: No connection");
// empty when the program shows none (yet).
std::vector<std::string> texts(int pid);

}  // namespace gui::a11y
