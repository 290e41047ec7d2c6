#include "common/config.h"

namespace common::config {
namespace {

// A blue disc with a white "D", drawn once at compile time.
constexpr std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> draw_icon() {
    std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> px{};
    for (int y = 0; y < WINDOW_ICON_SIZE; ++y) {
        for (int x = 0; x < WINDOW_ICON_SIZE; ++x) {
            // Twice the distance from the centre (15.5, 15.5), in whole numbers.
            int dx = 2 * x - 31, dy = 2 * y - 31;
            bool disc = dx * dx + dy * dy <= 31 * 31;
            // The letter: a stem and a half ring to its right.
            int ex = 2 * x - 22, ey = 2 * y - 31;  // centre of the bowl at (11, 15.5)
            int outer = ex * ex * 18 * 18 + ey * ey * 22 * 22;
            int inner = ex * ex * 12 * 12 + ey * ey * 14 * 14;
            bool stem = x >= 9 && x <= 12 && y >= 9 && y <= 22;
            bool bowl = x >= 11 && outer <= 22 * 22 * 18 * 18 && inner > 14 * 14 * 12 * 12;
            std::uint8_t* p = &px[(y * WINDOW_ICON_SIZE + x) * 4];
            if (!disc) continue;  // transparent
            bool letter = stem || bowl;
            p[0] = letter ? 255 : 0x1E;
            p[1] = letter ? 255 : 0x6F;
            p[2] = letter ? 255 : 0xB8;
            p[3] = 255;
        }
    }
    return px;
}

constexpr auto ICON = draw_icon();

}  // namespace

const std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4>& window_icon() { return ICON; }

}  // namespace common::config
