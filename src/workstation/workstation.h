// The workstation: this computer's pairing with the service, its status record and the background work
// that feeds it (card watcher, print worker, hourly pairing check).
//
// Every change of the status is compared with the status before it under the status lock; only a real
// change is shown, after unlocking, first in the tray, then to the pages. No service call, keychain access
// or file write happens under the status lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "platform/i18n.h"
#include "platform/keychain.h"
#include "shell/app.h"
#include "workstation/clock.h"
#include "workstation/printing/worker.h"
#include "workstation/session.h"
#include "workstation/watcher.h"

namespace workstation {

struct Status {
    std::vector<std::string> printers;            // labels of the USB printers now connected
    std::optional<std::string> workstation_id;    // the workstation's id at the service
    std::optional<std::string> name;              // its name at the service
    std::optional<std::string> last;              // the event line shown in the tray (not in the JSON)
    std::uint32_t readers = 0;                    // card readers the watcher last reported
    bool paired = false;                          // a workstation token is held
    bool auto_pair = true;                        // the page may pair without asking
    bool revoked = false;                         // the service refused the token (not in the JSON)

    bool operator==(const Status&) const = default;

    // {"paired","autoPair","workstationId","name","readers","printers"}, compact, in that order.
    std::string serialize() const;
};

class Workstation;

// Where status changes are shown: the tray, then the pages (the DOM event "dovrel-desktop:workstation").
// Either may be unset; both are called without any lock held, from any thread.
struct Outlets {
    std::function<void(shell::App&, const Status&)> tray;
    std::function<void(shell::App&, const Status&)> pages;
};

// Starts one piece of background work (the card watcher, the print worker) for a started workstation.
using Starter = std::function<void(const std::shared_ptr<Workstation>&, shell::App&)>;

struct Options {
    std::shared_ptr<platform::keychain::Store> keychain;            // null: the Secret Service
    std::function<std::optional<std::string>()> computer_name;      // null: api_address::computer_name
    Clock clock = Clock::system();
    Outlets outlets;
    Starter card_watcher;  // null: no card watcher is started
    Starter print_worker;  // null: no print worker is started
};

// The shared objects that the workstation uses from the shell's managed state, when registered:
// SettingsState (the flag workstation_declined), offline_cache::OfflineCache (wiped on unpairing and
// revocation) and platform::i18n::Lang (the language of the event lines, read once by `start`).
class Workstation {
public:
    // The client for `api_base` (its error text on failure), the token from the keychain, the initial
    // status. Logs "workstation API {}, paired: {}".
    static common::Expected<std::shared_ptr<Workstation>> create(std::string_view api_base, bool auto_pair,
                                                                 Options options = {});

    // Reads the language, starts the card watcher and the print worker (when given) and the hourly
    // pairing check on its own thread; returns at once.
    static void start(const std::shared_ptr<Workstation>& self, shell::App& app);

    // The card watcher's callback, on the watcher's thread: a reader count updates the status; a chip read
    // shows the sending line (successful read, paired) and goes to the service on a posting thread of its
    // own (posting.cpp).
    static void on_watch_event(const std::shared_ptr<Workstation>& self, shell::App& app, watcher::WatchEvent event);

    // The print worker's callback, on either of its threads: the printers' labels, or the event line of a
    // printed or failed job (print_station.cpp).
    static void on_print_event(const std::shared_ptr<Workstation>& self, shell::App& app,
                               printing::worker::PrintEvent event);

    // A copy of the status.
    Status status() const;

    // Applies `change` to the status by the change protocol (compare, unlock, tray, pages).
    void update(shell::App& app, const std::function<void(Status&)>& change);
    void set_readers(shell::App& app, std::uint32_t readers);
    void set_last(shell::App& app, std::string line);
    void set_printers(shell::App& app, std::vector<std::string> labels);

    // Pairs with the typed code; the status after pairing, or "already_paired", "invalid_code", the
    // service's code, "pairing_failed" or the keychain's error text. One pairing runs at a time: a second
    // one meanwhile answers "already_paired"; a pairing that meets an unpairing or a revocation under way
    // waits for it to end, then pairs.
    common::Expected<Status> pair(shell::App& app, std::string_view code);
    // Tells the service (a failure is logged and ignored), forgets the token, wipes the offline cache and
    // turns automatic pairing off.
    void unpair(shell::App& app);
    // The service answered 401 to a request sent with `sent_token`: when the session still holds that
    // token, forgets it and revokes (returns true); a refusal of an older token changes nothing.
    bool refused(shell::App& app, const std::string& sent_token);
    // The revocation once the refused token is forgotten (Session::forget_if): logs it, wipes the offline
    // cache, turns automatic pairing off and marks the status revoked. Does nothing when the session holds
    // a token again (a pairing finished in between).
    void revoked(shell::App& app);
    // Clears the revoked mark and turns automatic pairing on.
    void allow_pairing(shell::App& app);
    // Records the flag in the settings file (written even when unchanged) and in the status.
    void set_auto_pair(shell::App& app, bool auto_pair);
    // Asks the service for this workstation's record once; a 401 revokes, other failures are logged.
    void check_pairing(shell::App& app);
    // Reports the signed-in member (none: nobody), retrying while the service may answer later. Fails with
    // "revoked", the service's code or "offline"; a 401 for a token that a new pairing has replaced revokes
    // nothing and fails with its own code or "HTTP 401". Nothing is sent while the computer is not paired.
    common::Status signed_in(shell::App& app, const std::optional<std::string>& access_token);

    const std::shared_ptr<session::Session>& session() const { return session_; }
    // Set by nothing in the app; the background loops end when they find it set.
    const std::shared_ptr<Stop>& stop() const { return stop_; }
    // The language of the event lines, as `start` read it (English before).
    platform::i18n::Lang lang() const { return lang_.load(); }
    const Clock& clock() const { return options_.clock; }

    Workstation(std::shared_ptr<session::Session> session, Status initial, Options options);

private:
    void wipe_offline_cache(shell::App& app);
    void revoked_locked(shell::App& app);

    const std::shared_ptr<session::Session> session_;
    const std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
    const Options options_;
    std::atomic<platform::i18n::Lang> lang_{platform::i18n::Lang::En};
    // Held by the one pairing under way, taken before `pairing_mutex_`.
    std::mutex pairing_run_mutex_;
    // Pairing, unpairing and revocation run one at a time (taken before any other lock but the one above).
    std::mutex pairing_mutex_;
    mutable std::mutex status_mutex_;
    Status status_;
};

// The pairing check's loop: calls `check` at once, then each time an hour has passed since the previous
// check began (at once after a check that took longer), sleeping until then; ends when `stop` is set.
void run_hourly(const Stop& stop, const Clock& clock, const std::function<void()>& check);

}  // namespace workstation
