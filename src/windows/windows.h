// The app's windows: each holds one web view showing the start page or a page of the site. Building one
// wires the page script and the handlers that keep navigation on the site (route.h), turn the site's
// pop-ups into app windows, print print-ready blob documents and keep the title in step.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/url.h"
#include "shell/app.h"
#include "windows/downloads.h"

namespace windows {

// Hands an address to the system's default handler (browser, mail, phone). Managed state: the set-up
// step may register one (tests register a fake); without one the system's own opener is used.
struct Opener {
    std::function<common::Status(const std::string& uri)> open_uri;
    // Shows a file in the file manager; unset uses the system's.
    std::function<common::Status(const std::string& path)> reveal;
};

// Opens `uri` with the registered Opener, else the system's default handler (GIO); the error text on
// failure.
common::Status open_uri(shell::App& app, const std::string& uri);

// Builds a window labelled `label` on `url` (an absolute URL, or an app page such as
// shell::START_PAGE_URL), hidden when `visible` is false. Main thread only. The shell's error on failure.
common::Status build(shell::App& app, const std::string& label, const std::string& url,
                     const std::optional<shell::PopupFeatures>& features, bool visible);

// Opens `url` in a new visible window labelled "w" plus the next counter value and focuses it; returns
// the label, or the error of build. Any thread: the window is built on the main thread.
common::Expected<std::string> open(shell::App& app, const std::string& url);

// Shows the window "main", restores it and focuses it; nothing when there is none. Any thread.
void show_main(shell::App& app);

// Hands `url` to the system; a failure is logged, never reported.
void open_external(shell::App& app, const common::url::Url& url);

// The window that has the keyboard focus, if any. Main thread.
std::optional<std::string> focused(shell::App& app);

// The least time between two reloads of one window after its web process ended: a page that ends its
// process as soon as it loads is not reloaded over and over.
inline constexpr std::chrono::seconds WEB_PROCESS_RELOAD_GAP{10};

// When each window was last reloaded after its web process ended (or loaded a page while such a reload
// waited), and when the reload of each window whose process ended again within the gap is due. Managed
// state, made on first use; main thread only.
struct WebProcessReloads {
    std::map<std::string, std::chrono::steady_clock::time_point> last;
    std::map<std::string, std::chrono::steady_clock::time_point> due;
};

// A window's web process ended at `now`: logs why, and reloads the window's page, or, when it was reloaded
// for that less than WEB_PROCESS_RELOAD_GAP ago, has it reloaded once that gap has passed (one reload
// waits at a time; a window closed or loaded meanwhile is not reloaded). Main thread.
void on_web_process_ended(shell::App& app, const std::string& label, const std::string& reason,
                          std::chrono::steady_clock::time_point now);

// A load committed in the window at `now`: a reload still waiting there is dropped, and the gap before the
// next one counts from this load. Main thread.
void on_load_committed(shell::App& app, const std::string& label, std::chrono::steady_clock::time_point now);

// The hooks build() gives every window (exposed for tests).
shell::WindowHooks hooks(shell::App& app, const common::url::Url& site);

// Hands `path` to the file manager to show it selected (org.freedesktop.FileManager1.ShowItems), else
// opens its folder. `done` gets the outcome on the main thread: the opener's error text when both fail.
void reveal(shell::App& app, const std::string& path, std::function<void(common::Status)> done);

// Each window's zoom factor while the app runs, by window label; a window's entry stays after it closed.
struct Zoom {
    std::mutex mutex;
    std::map<std::string, double> factors;
};

// Zoom factors closer than this count as equal (a stored factor is neither applied nor saved again).
inline constexpr double ZOOM_EPSILON = 0.000001;

// How long the file manager has to answer a request to show a file.
inline constexpr int REVEAL_TIMEOUT_MS = 5000;

// A zoom factor as windows take it: 1.0 when not finite, else clamped to 0.5..3.0.
double normalize_zoom(double factor);

// Sets the window's zoom (normalized), remembers it under its label and saves it as the setting "zoom"
// when it differs from the setting by more than 1e-6. Any thread.
void set_zoom(shell::App& app, const std::string& label, double factor);

// The factor last set with set_zoom on that window, 1.0 when none was. The web view's own zoom (its
// hot keys) is not read back.
double zoom_of(shell::App& app, const std::string& label);

// How long a print-ready document waits after it finished loading before it is printed.
inline constexpr int PRINT_DELAY_MS = 600;

}  // namespace windows
