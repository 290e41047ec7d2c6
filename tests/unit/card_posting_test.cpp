// Outcome lines of card reads in the three languages, the time of day, and the watcher's events on a
// workstation that never reaches the service (not paired, or nothing to send). Posting against the fake
// service is in the integration tests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_shell.h"
#include "support/sample_card.h"
#include "support/threads.h"
#include "workstation/workstation.h"
#include "workstation/posting.h"
#include "workstation/session.h"

namespace {

using namespace std::chrono_literals;
using platform::i18n::Lang;
using workstation::Status;
using workstation::Workstation;
using workstation::session::Outcome;
namespace belpic = workstation::belpic;
namespace watcher = workstation::watcher;

// Each row is checked with the same time, so only the outcome, the name and the language vary. The
// rows also pin what a line leaves out: the refused, unreachable and not-paired rows are given a
// name, yet their expected text does not hold it, and the revoked line carries neither the name
// nor the time.
TEST(OutcomeText, EveryOutcomeInEveryLanguage) {
    struct Case {
        Outcome outcome;
        // Without a name, Recorded, AlreadyRead and NoSession switch to a different sentence
        // rather than leaving a gap in the one with the name. A chip read without a usable holder
        // name must still give a complete line.
        std::optional<std::string> name;
        const char* nl;
        const char* fr;
        const char* en;
    };
    const std::optional<std::string> NAME = "Anna Peeters";
    // The inner braces build an Outcome from its kind alone. A refusal also carries a code, so it
    // goes through Outcome::refused, and the code comes out unchanged between the parentheses in
    // all three languages.
    const std::vector<Case> cases{
        {{Outcome::Recorded}, NAME, "09:05: kaart gelezen: Anna Peeters, geregistreerd bij de zitting van vandaag",
         "09:05 : carte lue : Anna Peeters, enregistrée sur la séance du jour",
         "09:05: card read: Anna Peeters, recorded on today's session"},
        {{Outcome::Recorded}, {}, "09:05: eID gelezen en geregistreerd", "09:05 : eID lue et enregistrée",
         "09:05: eID read and recorded"},
        {{Outcome::AlreadyRead}, NAME, "09:05: kaart gelezen: Anna Peeters, vandaag al gelezen, die lezing geldt",
         "09:05 : carte lue : Anna Peeters, déjà lue aujourd'hui, cette lecture vaut",
         "09:05: card read: Anna Peeters, already read today, that read counts"},
        {{Outcome::AlreadyRead}, {}, "09:05: vandaag al gelezen, die lezing geldt",
         "09:05 : déjà lue aujourd'hui, cette lecture vaut", "09:05: already read today, that read counts"},
        {{Outcome::NoSession}, NAME,
         "09:05: kaart gelezen: Anna Peeters, geen zitting vandaag; Dovrel biedt de kaart 5 minuten aan",
         "09:05 : carte lue : Anna Peeters, pas de séance aujourd'hui ; Dovrel propose la carte pendant 5 minutes",
         "09:05: card read: Anna Peeters, no session today; Dovrel offers the card for 5 minutes"},
        {{Outcome::NoSession}, {}, "09:05: geen afspraak vandaag voor deze patiënt",
         "09:05 : pas de rendez-vous aujourd'hui pour ce patient", "09:05: no appointment today for this patient"},
        {Outcome::refused("card_blocked"), NAME, "09:05: door Dovrel geweigerd (card_blocked)",
         "09:05 : refusée par Dovrel (card_blocked)", "09:05: refused by Dovrel (card_blocked)"},
        {{Outcome::ChipUnreadable}, {}, "09:05: de chip is onleesbaar, typ het kaartnummer in Dovrel",
         "09:05 : puce illisible, tapez le numéro de carte dans Dovrel",
         "09:05: the chip cannot be read, type the card number in Dovrel"},
        {{Outcome::NotBelgian}, {}, "09:05: dit is geen Belgische eID-kaart", "09:05 : ce n'est pas une carte eID belge",
         "09:05: this is not a Belgian eID card"},
        {{Outcome::Unreachable}, NAME, "09:05: Dovrel onbereikbaar, de lezing is niet verstuurd",
         "09:05 : Dovrel injoignable, la lecture n'a pas été envoyée",
         "09:05: Dovrel could not be reached, the read was not sent"},
        {{Outcome::NotPaired}, NAME, "09:05: kaart ingestoken, maar deze computer is niet gekoppeld",
         "09:05 : carte insérée, mais cet ordinateur n'est pas associé",
         "09:05: card inserted, but this computer is not paired"},
        {{Outcome::Revoked}, NAME, "Deze computer is in Dovrel ingetrokken", "Cet ordinateur a été révoqué dans Dovrel",
         "This computer was revoked in Dovrel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(workstation::outcome_text(Lang::Nl, c.outcome, c.name, "09:05"), c.nl);
        EXPECT_EQ(workstation::outcome_text(Lang::Fr, c.outcome, c.name, "09:05"), c.fr);
        EXPECT_EQ(workstation::outcome_text(Lang::En, c.outcome, c.name, "09:05"), c.en);
    }
    // Silent is the one outcome tested here that gives no line at all, even with a name and a time
    // at hand. The result is nullopt and not an empty string, so a caller can tell "show nothing"
    // from a text.
    for (Lang lang : {Lang::Nl, Lang::Fr, Lang::En})
        EXPECT_EQ(workstation::outcome_text(lang, {Outcome::Silent}, NAME, "09:05"), std::nullopt);
    // A name holding a placeholder of a later pair is not filled again.
    EXPECT_EQ(workstation::outcome_text(Lang::En, {Outcome::Recorded}, "{time}", "10:00"),
              "10:00: card read: {time}, recorded on today's session");
}

// Hour and minute are padded to two digits, so 9 and 5 give "09:05". This fixed width of five
// characters is what last_becomes relies on when it skips the time at the front of a line. The
// real clock can only be checked for its shape, and the size is asserted first because now[2]
// needs at least three characters.
TEST(OutcomeText, TimeOfDayHasTwoDigitsEach) {
    std::tm morning{};
    morning.tm_hour = 9;
    morning.tm_min = 5;
    EXPECT_EQ(workstation::time_text(morning), "09:05");
    std::tm evening = morning;
    evening.tm_hour = 21;
    EXPECT_EQ(workstation::time_text(evening), "21:05");
    const std::string now = workstation::now();
    ASSERT_EQ(now.size(), 5u);
    EXPECT_EQ(now[2], ':');
}

// A workstation that reaches no service: requests to this base fail at once.
struct Rig {
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
    testing::FakeApp app;
    std::shared_ptr<Workstation> ws;
    // Guards `shown`, which the tray callback fills from a posting thread while the test thread
    // reads it.
    std::mutex mutex;
    std::vector<Status> shown;

    // A given token is stored under the same base address that the workstation is created with,
    // before it is created, so its session holds that token. Without one the rig behaves as an
    // unpaired computer.
    explicit Rig(std::optional<std::string> token = std::nullopt) {
        const char* base = "http://127.0.0.1:9";
        if (token) (void)keychain->save(base, *token);
        workstation::Options options;
        options.keychain = keychain;
        // Waits that the workstation takes through this clock return at once, so they add no real
        // time to a test.
        options.clock.sleep = [](std::chrono::nanoseconds) {};
        // The callback keeps a pointer to the rig, so the rig must outlive the last tray call of a
        // posting thread. Tests that cause a posting therefore wait for its line, or for its
        // thread to end, before they return.
        options.outlets.tray = [this](shell::App&, const Status& s) {
            std::lock_guard lock(mutex);
            shown.push_back(s);
        };
        ws = *Workstation::create(base, true, options);
    }
    // Waits (bounded) until the tray has been shown an event line that is the time of day followed by
    // `rest`. Watching the tray rather than the status: once the tray is shown, the posting thread no longer
    // touches the rig, so the rig may be destroyed and the shown count is final.
    bool last_becomes(const std::string& rest) {
        // 1000 rounds of 20 ms give up after about twenty seconds. A line that arrives early ends
        // the wait within one round.
        for (int i = 0; i < 1000; ++i) {
            {
                // The inner block releases the lock before the sleep. Held across it, the lock
                // would keep the tray callback from adding the very line this loop waits for.
                std::lock_guard lock(mutex);
                const auto last = shown.empty() ? std::nullopt : shown.back().last;
                // The length is compared first because substr(5) throws on a line shorter than
                // five characters. It also makes the match exact: the five characters of the time,
                // then `rest` and nothing after it.
                if (last && last->size() == 5 + rest.size() && last->substr(5) == rest) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    size_t shown_count() {
        std::lock_guard lock(mutex);
        return shown.size();
    }
};

belpic::Result<belpic::ChipFiles> sample_read() { return support::sample_chip_files(); }

// The second, equal count must not reach the tray again, hence one entry after two events. Nothing
// waits here, so the test also requires a reader count to be in the status and on the tray by the
// time on_watch_event returns.
TEST(WatchEvents, ReaderCountsUpdateTheStatus) {
    Rig rig;
    Workstation::on_watch_event(rig.ws, rig.app, watcher::ReaderCount{2});
    EXPECT_EQ(rig.ws->status().readers, 2u);
    Workstation::on_watch_event(rig.ws, rig.app, watcher::ReaderCount{2});
    EXPECT_EQ(rig.shown_count(), 1u);
}

// The chip data is good, so the missing token alone decides the outcome. The count is read only
// after the final line has appeared. A line announcing the sending would have come earlier and
// made it two.
TEST(WatchEvents, ReadOnAnUnpairedComputerShowsNoSendingLineAndEndsNotPaired) {
    Rig rig;
    Workstation::on_watch_event(rig.ws, rig.app, watcher::ChipRead{sample_read()});
    ASSERT_TRUE(rig.last_becomes(": card inserted, but this computer is not paired"));
    EXPECT_EQ(rig.shown_count(), 1u);  // the outcome only
}

// The rig has a token here, so the line comes from the card and not from a missing pairing. The
// token is compared at the end because none of these three failed reads may unpair the computer.
TEST(WatchEvents, NonEidCardAndRemovedCardSendNothing) {
    Rig rig("tok");
    Workstation::on_watch_event(rig.ws, rig.app, watcher::ChipRead{common::unexpected(belpic::ReadError::not_eid(0x6A82))});
    ASSERT_TRUE(rig.last_becomes(": this is not a Belgian eID card"));
    // Removal and reset give no line: the last one stays.
    const auto before = rig.ws->status().last;
    // Taken before the two events, so that their posting threads are not in the list and can be
    // told apart from those already running.
    const auto threads = support::thread_ids();
    Workstation::on_watch_event(rig.ws, rig.app, watcher::ChipRead{common::unexpected(belpic::ReadError::card_removed())});
    Workstation::on_watch_event(rig.ws, rig.app, watcher::ChipRead{common::unexpected(belpic::ReadError::card_reset())});
    // Each result went to a posting thread of its own; once they have ended, nothing more can come.
    ASSERT_TRUE(support::wait_until_threads_end(threads));
    EXPECT_EQ(rig.ws->status().last, before);
    EXPECT_EQ(rig.ws->session()->token(), "tok");
}

// The counterpart of the unpaired read above: there is no token here either, but a chip that fails
// to read is reported as such and not as a computer that is not paired. The user gets the advice
// that helps, typing the number.
TEST(WatchEvents, UnreadableChipWithoutTokenIsShownWithoutReport) {
    Rig rig;
    Workstation::on_watch_event(rig.ws, rig.app,
                                watcher::ChipRead{common::unexpected(belpic::ReadError::bad_status(belpic::PHOTO, 0x6982))});
    EXPECT_TRUE(rig.last_becomes(": the chip cannot be read, type the card number in Dovrel"));
}

}  // namespace
