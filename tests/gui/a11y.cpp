#include "gui/a11y.h"

#include <atspi/atspi.h>

namespace gui::a11y {
namespace {

// Deep enough for a web page inside a window; bounds a tree that a broken program could make endless.
constexpr int MAX_DEPTH = 64;

std::string text_of(gchar* owned) {
    std::string text = owned ? owned : "";
    g_free(owned);
    return text;
}

void collect(AtspiAccessible* node, int depth, std::vector<std::string>& out) {
    if (depth > MAX_DEPTH) return;
    const std::string name = text_of(atspi_accessible_get_name(node, nullptr));
    if (!name.empty()) out.push_back(text_of(atspi_accessible_get_role_name(node, nullptr)) + ": " + name);
    const gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
            collect(child, depth + 1, out);
            g_object_unref(child);
        }
    }
}

}  // namespace

std::vector<std::string> texts(int pid) {
    atspi_init();  // once; later calls do nothing
    std::vector<std::string> out;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return out;
    // Read afresh: nothing here runs the main loop that would keep a cache up to date.
    atspi_accessible_clear_cache(desktop);
    const gint n = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) collect(app, 0, out);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
}

}  // namespace gui::a11y
