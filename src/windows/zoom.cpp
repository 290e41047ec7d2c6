/*
 * Carries a zoom change to the per-label map, then to the single zoom setting that windows share,
 * then to the window itself; reads come from the map alone.
 */
#include <algorithm>
#include <cmath>

#include "platform/logging.h"
#include "platform/settings.h"
#include "shell/state.h"
#include "windows/windows.h"

namespace windows {

double normalize_zoom(double factor) {
    // Tested before the clamp, which would let NaN through and turn infinity into 3.0.
    if (!std::isfinite(factor)) return 1.0;
    return std::clamp(factor, 0.5, 3.0);
}

void set_zoom(shell::App& app, const std::string& label, double factor) {
    factor = normalize_zoom(factor);
    if (auto zoom = app.state().try_get<Zoom>()) {
        // Held for the map write only, not during the settings update or the window call.
        std::lock_guard lock(zoom->mutex);
        zoom->factors[label] = factor;
    }
    if (auto settings = app.state().try_get<SettingsState>()) {
        auto saved = settings->update_if([factor](platform::settings::Settings& s) {
            if (std::abs(s.zoom - factor) <= ZOOM_EPSILON) return false;
            s.zoom = factor;
            return true;
        });
        // A failed save is only logged; the window still gets its zoom.
        if (!saved) platform::logging::info("settings not saved: {}", saved.error());
    }
    app.set_zoom(label, factor);
}

double zoom_of(shell::App& app, const std::string& label) {
    auto zoom = app.state().try_get<Zoom>();
    if (!zoom) return 1.0;
    std::lock_guard lock(zoom->mutex);
    auto it = zoom->factors.find(label);
    return it == zoom->factors.end() ? 1.0 : it->second;
}

}  // namespace windows
