// The road of a card read after the chip: the watcher's events update the workstation, each read is handed
// to the service on a thread of its own (Session::handle), and its outcome becomes the tray's event line.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "platform/i18n.h"
#include "workstation/workstation.h"
#include "workstation/session.h"

namespace workstation {

// The local time of day as "%H:%M".
std::string now();
// The time of day of `local` as "%H:%M".
std::string time_text(const std::tm& local);

// The line of an outcome in `lang` at `time`, with the holder's name when known; none for Silent. The
// line of Revoked has no time.
std::optional<std::string> outcome_text(platform::i18n::Lang lang, const session::Outcome& outcome,
                                        const std::optional<std::string>& name, const std::string& time);
// The same at the local time now.
std::optional<std::string> outcome_text(platform::i18n::Lang lang, const session::Outcome& outcome,
                                        const std::optional<std::string>& name);

// The posting of one read: hands it to the service, runs the revocation when the service refused the
// workstation, and shows the outcome's line. Runs on the read's own thread.
void post_read(const std::shared_ptr<Workstation>& self, shell::App& app, const session::Read& read,
               const std::optional<std::string>& name);

// The starter of the card watcher: a plain thread that runs watcher::watch with the workstation's stop
// flag and Workstation::on_watch_event.
Starter card_watcher();

}  // namespace workstation
