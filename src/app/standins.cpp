#include "app/standins.h"

#include "common/config.h"
#include "platform/logging.h"

namespace app::standin {

std::shared_ptr<Updates> Updates::create(shell::App&, const std::string& api_url) {
    if (common::config::update_key().empty()) {
        platform::logging::info("updates: this build has no update key, it never checks");
        return std::shared_ptr<Updates>(new Updates{""});
    }
    return std::shared_ptr<Updates>(new Updates{api_url + "/api/v1/desktop/latest.json"});
}

void Updates::start(const std::shared_ptr<Updates>&, shell::App&) {}

double zoom_of(shell::App& app, const std::string& label) {
    if (auto zoom = app.state().try_get<windows::Zoom>()) {
        std::lock_guard lock(zoom->mutex);
        if (auto it = zoom->factors.find(label); it != zoom->factors.end()) return it->second;
    }
    auto settings = app.state().try_get<SettingsState>();
    return windows::initial_zoom(settings ? settings->read([](const platform::settings::Settings& s) { return s.zoom; }) : 1.0);
}

void set_zoom(shell::App& app, const std::string& label, double factor) {
    if (!std::isfinite(factor)) return;
    factor = std::clamp(factor, 0.5, 3.0);
    if (auto zoom = app.state().try_get<windows::Zoom>()) {
        std::lock_guard lock(zoom->mutex);
        zoom->factors[label] = factor;
    }
    app.set_zoom(label, factor);
    if (auto settings = app.state().try_get<SettingsState>()) {
        auto saved = settings->update([factor](platform::settings::Settings& s) { s.zoom = factor; });
        if (!saved) platform::logging::info("settings not saved: {}", saved.error());
    }
}

}  // namespace app::setup::standin
