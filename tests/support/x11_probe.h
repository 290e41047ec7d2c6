// Looking at windows through the X server (tests and benchmarks run under Xvfb): find a process's window
// by its label, tell whether it is shown, count pixels of a colour, ask it to close as a window manager would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "support/eventually.h"

namespace support::x11 {

using namespace std::chrono_literals;

// The top-level window of process `pid` with that label (its role), mapped (viewable) or not; 0 when none.
unsigned long find_window(int pid, const std::string& label);
bool viewable(unsigned long window);
// Every top-level window of process `pid`, mapped or not.
std::vector<unsigned long> windows_of(int pid);
// The window's title (_NET_WM_NAME, else WM_NAME); empty when it has none.
std::string title(unsigned long window);
// The shared wait, by the name the window tests use.
using support::wait_until;
// How many pixels of the window are within a small distance of the colour 0xRRGGBB.
int count_colour(unsigned long window, unsigned rgb);
// The colour 0xRRGGBB of one pixel of a shown window; none when it cannot be read.
std::optional<unsigned> pixel(unsigned long window, int x, int y);
// The window's inner width and height; none when it cannot be read.
std::optional<std::pair<int, int>> size(unsigned long window);
// The window's top-left corner on the screen.
std::optional<std::pair<int, int>> position(unsigned long window);
// The items of a window property of 32-bit items (a CARDINAL list such as _NET_WM_ICON); empty when absent.
std::vector<unsigned long> cardinals(unsigned long window, const std::string& property);
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
void request_close(unsigned long window);

}  // namespace support::x11
