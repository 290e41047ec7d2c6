#include "windows/badge.h"

namespace windows::badge {

void set(shell::App& app, std::uint32_t count) {
    app.run_on_main([&app, count] {
        if (app.has_window("main")) app.set_badge(count);
    });
}

}  // namespace windows::badge
