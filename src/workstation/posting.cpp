/*
 * Carries what the card watcher reports to the workstation's status and to the service. A reader
 * count is stored at once on the watcher's thread, while a chip read goes to a detached thread
 * that posts it, so the watcher can go on meanwhile. The outcome comes back through `outcome_text`
 * as a localized line for `set_last`. The threads share ownership of the workstation but hold
 * `app` by reference, so `app` must outlive them.
 */
#include "workstation/posting.h"

#include <system_error>
#include <thread>

#include "platform/logging.h"
#include "platform/thread_name.h"
#include "workstation/card.h"
#include "workstation/strings.h"
#include "workstation/watcher.h"

namespace workstation {

using session::Outcome;
using strings::Text;

std::string time_text(const std::tm& local) {
    char out[16];
    // 0 means that the text did not fit, and `out` then has no defined content, so it must not be
    // returned.
    if (std::strftime(out, sizeof out, "%H:%M", &local) == 0) return "00:00";
    return out;
}

std::string now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // `localtime_r` fills this call's own `tm`; `now` runs on the watcher's and the posting
    // threads, which would race on the static buffer of `localtime`.
    localtime_r(&t, &local);
    return time_text(local);
}

std::optional<std::string> outcome_text(platform::i18n::Lang lang, const Outcome& outcome, const std::optional<std::string>& name,
                                        const std::string& time) {
    // Chooses between two texts of one outcome, since a holder's name is not always known: only
    // `named` is filled with a name.
    const auto with_name = [&](Text named, Text plain) {
        if (name) return strings::fill(strings::t(lang, named), {{"time", time}, {"name", *name}});
        return strings::fill(strings::t(lang, plain), {{"time", time}});
    };
    const auto timed = [&](Text key) { return strings::fill(strings::t(lang, key), {{"time", time}}); };
    switch (outcome.kind) {
        case Outcome::Recorded:
            return with_name(Text::CardRecorded, Text::ReadRecorded);
        case Outcome::AlreadyRead:
            return with_name(Text::CardAlreadyToday, Text::ReadAlreadyToday);
        case Outcome::NoSession:
            return with_name(Text::CardNoSession, Text::NoAppointmentToday);
        case Outcome::Refused:
            return strings::fill(strings::t(lang, Text::Refused), {{"time", time}, {"code", outcome.code}});
        case Outcome::ChipUnreadable:
            return timed(Text::ChipUnreadable);
        case Outcome::NotBelgian:
            return timed(Text::NotBelgianEid);
        case Outcome::Silent:
            // With no line, `post_read` leaves the last event line as it was.
            return std::nullopt;
        case Outcome::Unreachable:
            return timed(Text::Unreachable);
        case Outcome::NotPaired:
            return timed(Text::CardNotPaired);
        case Outcome::Revoked:
            return std::string(strings::t(lang, Text::Revoked));
    }
    return std::nullopt;
}

std::optional<std::string> outcome_text(platform::i18n::Lang lang, const Outcome& outcome, const std::optional<std::string>& name) {
    return outcome_text(lang, outcome, name, now());
}

void post_read(const std::shared_ptr<Workstation>& self, shell::App& app, const session::Read& read,
               const std::optional<std::string>& name) {
    const Outcome outcome = self->session()->handle_with(read, self->clock().sleep);
    // The revocation runs before the line is set, so the Revoked text comes after whatever the
    // revocation itself shows.
    if (outcome.kind == Outcome::Revoked) self->revoked(app);
    if (auto line = outcome_text(self->lang(), outcome, name)) self->set_last(app, std::move(*line));
}

void Workstation::on_watch_event(const std::shared_ptr<Workstation>& self, shell::App& app, watcher::WatchEvent event) {
    if (auto* count = std::get_if<watcher::ReaderCount>(&event)) {
        self->set_readers(app, static_cast<std::uint32_t>(count->count));
        return;
    }
    auto& chip = std::get<watcher::ChipRead>(event);
    std::optional<std::string> name;
    if (chip.result) {
        // Without a token no sending is announced, but the read is still posted and its outcome
        // decides the line.
        if (self->session()->token())
            self->set_last(app, strings::fill(strings::t(self->lang(), Text::SendingRead), {{"time", now()}}));
        // The name must be taken here, before `chip.result` is moved from below.
        name = card::holder_name(chip.result->identity_file);
    }
    // Shared, not moved into the lambda: if the thread's constructor throws, the lambda is gone
    // but the read is still here for the catch block.
    auto read = std::make_shared<session::Read>(std::move(chip.result));
    try {
        std::thread([self, &app, read, name] {
            platform::name_this_thread("card-post");
            post_read(self, app, *read, name);
        }).detach();
    } catch (const std::system_error& e) {
        // The read is not dropped: it is handed over on the watcher's thread instead.
        platform::logging::info("the posting thread cannot start: {}", e.what());
        post_read(self, app, *read, name);
    }
}

Starter card_watcher() {
    return [](const std::shared_ptr<Workstation>& self, shell::App& app) {
        try {
            std::thread([self, &app] {
                platform::name_this_thread("card-watcher");
                // The reference captures point into the enclosing thread lambda, which lives until
                // `watch` returns.
                watcher::watch(self->stop()->flag(), [&](watcher::WatchEvent e) {
                    Workstation::on_watch_event(self, app, std::move(e));
                });
            }).detach();
        } catch (const std::system_error& e) {
            // A failed start is only logged: the workstation runs on, without card events.
            platform::logging::info("the card watcher cannot start: {}", e.what());
        }
    };
}

}  // namespace workstation
