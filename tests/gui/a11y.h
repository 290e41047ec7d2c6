// What a screen reader reads of a running program: its accessible elements over AT-SPI (the session bus
// starts the accessibility bus on demand). A page's text is read here as the user would meet it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gui::a11y {

// Every named accessible element of process `pid`, depth first, as "role: name" ("heading: No connection");
// empty when the program shows none (yet).
std::vector<std::string> texts(int pid);

// In the first window of process `pid` (depth first), as a screen reader meets them:
// the push button named `name`: whether it is offered (enabled); none when there is no such button;
std::optional<bool> enabled(int pid, const std::string& name);
// presses it through its first action when it is offered; false when it is not, or the press failed;
bool press(int pid, const std::string& name);
// the text of every list item, in page order.
std::vector<std::string> list_items(int pid);

}  // namespace gui::a11y
