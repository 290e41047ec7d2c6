// The user settings file: the few choices the native side keeps from one run to the next.
// Loaded once at start-up; afterwards one record lives in `SettingsState`, and every writer locks it,
// changes its one field and saves the whole record.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace platform::settings {

struct Settings {
    bool open_window_at_login = true;
    bool autostart_registered = false;
    bool workstation_declined = false;
    std::vector<std::string> names_hidden_for;
    double zoom = 1.0;

    // The record in the file (through a link, the regular file it names), or the defaults when the file is
    // missing, unreadable or refused. Never fails and logs nothing.
    static Settings load();
    // Writes the whole record to the file (creating its folders), replacing the file safely; where the file
    // is a link in the user's own folders, the link stays and the file it names is replaced. The error is
    // the system's text ("Not a directory") or the refusal's ("a FIFO, not a regular file") alone, never the
    // path: a page may be given it. Logs nothing.
    common::Status save() const;

    bool operator==(const Settings&) const = default;
};

// The settings file: desktop-settings.json in $XDG_CONFIG_HOME/Dovrel (~/.config/Dovrel), or in the
// private per-user folder without a home folder. Worked out afresh on each call; creates nothing.
std::string file();

// The file's written form (what `save` writes).
std::string to_text(const Settings& s);
// Reads the file's text by the reading rules; none when refused.
std::optional<Settings> from_text(std::string_view text);
// The zoom as written in the file.
std::string format_zoom(double zoom);

// The shared record under its lock. Writers: `update` locks, changes, saves and keeps the change in
// memory even when the save fails (the next successful save writes it); they report the error.
class SettingsState {
public:
    explicit SettingsState(Settings initial) : value_(std::move(initial)) {}

    // A copy of the record, taken under the lock.
    Settings get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Reads under the lock.
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(static_cast<const Settings&>(value_));
    }
    // Changes the record under the lock and saves it before the lock is released.
    template <class F>
    common::Status update(F&& change) {
        std::lock_guard lock(mutex_);
        change(value_);
        return save_locked();
    }

    // As `update`, but saves only when `change` returns true (it changed the record).
    template <class F>
    common::Status update_if(F&& change) {
        std::lock_guard lock(mutex_);
        if (!change(value_)) return {};
        return save_locked();
    }

private:
    common::Status save_locked() const { return value_.save(); }

    mutable std::mutex mutex_;
    Settings value_;
};

}  // namespace platform::settings

using SettingsState = platform::settings::SettingsState;
