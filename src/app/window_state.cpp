/*
 * Keeps each window's geometry as one entry, keyed by label, in a single JSON object. Loading and
 * saving both start from `read_all`, which turns an unreadable or malformed file into an empty
 * object, so a damaged file loses its entries but does not stop the next save. Saving then changes
 * one entry and writes the whole object back.
 */
#include "app/window_state.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/folders.h"
#include "platform/safe_file.h"
#include "platform/settings.h"

namespace app::window_state {
namespace {

nlohmann::json read_all(const std::string& path) {
    auto text = platform::safe_file::read_small_or_log(path);
    if (!text) return nlohmann::json::object();
    auto parsed = common::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return nlohmann::json::object();
    return *parsed;
}

}  // namespace

bool keeps(std::string_view label) { return label == "main"; }

std::string file() {
    return platform::folders::join(platform::folders::parent_of(platform::settings::file()), ".window-state.json");
}

std::optional<shell::Geometry> load(const std::string& path, const std::string& label) {
    auto all = read_all(path);
    auto it = all.find(label);
    if (it == all.end() || !it->is_object()) return std::nullopt;
    const auto& e = *it;
    auto integer = [&](const char* key) -> std::optional<int> {
        auto f = e.find(key);
        if (f == e.end() || !f->is_number_integer()) return std::nullopt;
        auto v = f->get<long long>();
        // Checked before the cast so that narrowing to int loses nothing: 100000 passes, while
        // 100001 makes the field count as missing.
        if (v < -100000 || v > 100000) return std::nullopt;
        return static_cast<int>(v);
    };
    auto x = integer("x"), y = integer("y"), w = integer("width"), h = integer("height");
    // An entry saved without a position (under Wayland) has neither "x" nor "y".
    const bool unplaced = !e.contains("x") && !e.contains("y");
    // Half a position counts as damage: x 5 with width 800, height 600 and no y gives none, while
    // the same size with neither coordinate loads at 0,0 with `placed` false.
    if ((!unplaced && (!x || !y)) || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    shell::Geometry g{x.value_or(0), y.value_or(0), *w, *h, false, !unplaced};
    auto m = e.find("maximized");
    if (m != e.end() && m->is_boolean()) g.maximized = m->get<bool>();
    return g;
}

common::Status save(const std::string& path, const std::string& label, const shell::Geometry& g) {
    auto all = read_all(path);
    nlohmann::json entry = {{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    if (g.placed) {
        entry["x"] = g.x;
        entry["y"] = g.y;
    } else if (auto kept = load(path, label); kept && kept->placed) {
        // No position known: the one saved before stays, for a later session that has positions.
        entry["x"] = kept->x;
        entry["y"] = kept->y;
    }
    // Replaces the label's entry whole, so keys in it other than the five handled here are
    // dropped.
    all[label] = std::move(entry);
    if (auto dir = platform::folders::ensure_dir(platform::folders::parent_of(path)); !dir) return dir;
    return platform::safe_file::write_linked(path, common::json::dump(all));
}

}  // namespace app::window_state
