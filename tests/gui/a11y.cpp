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

// Calls `visit` on every element below `node`, depth first, until it returns true; whether it did.
template <typename Visit>
bool walk(AtspiAccessible* node, int depth, const Visit& visit) {
    if (depth > MAX_DEPTH) return false;
    if (visit(node)) return true;
    const gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        const bool done = walk(child, depth + 1, visit);
        g_object_unref(child);
        if (done) return true;
    }
    return false;
}

// The process's first window (a new reference), or none.
AtspiAccessible* first_window(int pid) {
    atspi_init();  // once; later calls do nothing
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    // Read afresh: nothing here runs the main loop that would keep a cache up to date.
    atspi_accessible_clear_cache(desktop);
    AtspiAccessible* window = nullptr;
    const gint n = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < n && !window; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid &&
            atspi_accessible_get_child_count(app, nullptr) > 0)
            window = atspi_accessible_get_child_at_index(app, 0, nullptr);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return window;
}

// Calls `use` with the first window's push button named `name` and its enabled state; false when none.
template <typename Use>
bool with_button(int pid, const std::string& name, const Use& use) {
    AtspiAccessible* window = first_window(pid);
    if (!window) return false;
    const bool found = walk(window, 0, [&](AtspiAccessible* node) {
        if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_PUSH_BUTTON) return false;
        if (text_of(atspi_accessible_get_name(node, nullptr)) != name) return false;
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        const bool on = states && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
        if (states) g_object_unref(states);
        use(node, on);
        return true;
    });
    g_object_unref(window);
    return found;
}

}  // namespace

std::optional<bool> enabled(int pid, const std::string& name) {
    std::optional<bool> result;
    with_button(pid, name, [&](AtspiAccessible*, bool on) { result = on; });
    return result;
}

bool press(int pid, const std::string& name) {
    bool pressed = false;
    with_button(pid, name, [&](AtspiAccessible* node, bool on) {
        AtspiAction* action = on ? atspi_accessible_get_action_iface(node) : nullptr;
        if (!action) return;
        pressed = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
    });
    return pressed;
}

std::vector<std::string> list_items(int pid) {
    std::vector<std::string> out;
    AtspiAccessible* window = first_window(pid);
    if (!window) return out;
    walk(window, 0, [&](AtspiAccessible* node) {
        if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_LIST_ITEM) return false;
        if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
            out.push_back(text_of(atspi_text_get_text(text, 0, -1, nullptr)));
            g_object_unref(text);
        }
        return false;
    });
    g_object_unref(window);
    return out;
}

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
