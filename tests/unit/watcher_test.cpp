/*
 * Drives the card watcher's loop against a scripted PC/SC service and an emulated card, with no
 * reader and no real waiting. A test fills the fake's queues with result codes, listings and
 * waits, runs the loop to its end, and then checks the events, the sleeps, the calls the fake
 * recorded and the log. Queues must be filled before the run starts, and each test builds its own
 * run, so nothing carries over. The last two tests leave the loop aside and check the mapping of
 * codes and the transport that carries card commands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/card_emulator.h"
#include "support/fake_pcsc.h"
#include "support/log_capture.h"
#include "support/sample_card.h"
#include "workstation/watcher.h"

namespace {

namespace watcher = workstation::watcher;
namespace belpic = workstation::belpic;
using belpic::ReadError;
using support::CardEmulator;
using support::FakePcsc;
using std::chrono::milliseconds;
using Wait = FakePcsc::Wait;

constexpr uint32_t PRESENT = watcher::SCARD_STATE_PRESENT;
constexpr uint32_t EMPTY = 0x10;  // SCARD_STATE_EMPTY

// One watcher run against the fake: events and sleeps recorded, the log captured.
struct WatchRun {
    // Declared before the fake, which is handed this flag when it is constructed and shares it
    // with the loop.
    std::atomic<bool> stop{false};
    FakePcsc pcsc{stop};
    std::vector<watcher::WatchEvent> events;
    std::vector<milliseconds> sleeps;
    // The handler installed by the constructor looks this member up at each command, so a test may
    // put in another card before the run.
    CardEmulator card = CardEmulator::eid(support::sample_eid_files());

    WatchRun() {
        // The handler holds a pointer to this object, which must therefore stay where it is. Tests
        // that need a failing card replace the handler.
        pcsc.card = [this](size_t, const watcher::Bytes& command, watcher::Bytes& response) {
            response = card.respond(command);
            return watcher::SCARD_S_SUCCESS;
        };
    }

    void go() {
        // Pauses are recorded instead of slept, so retry times can be checked without slowing the
        // tests.
        watcher::watch_with(
            pcsc, stop, [this](watcher::WatchEvent e) { events.push_back(std::move(e)); },
            [this](milliseconds d) { sleeps.push_back(d); });
    }

    // Keeps only the reader counts, in the order reported. Since the watcher reports changes, a
    // repeated number in the result would be a fault in the loop.
    std::vector<size_t> counts() const {
        std::vector<size_t> out;
        for (const auto& e : events)
            if (auto* c = std::get_if<watcher::ReaderCount>(&e)) out.push_back(c->count);
        return out;
    }
    std::vector<belpic::Result<belpic::ChipFiles>> reads() const {
        std::vector<belpic::Result<belpic::ChipFiles>> out;
        for (const auto& e : events)
            if (auto* r = std::get_if<watcher::ChipRead>(&e)) out.push_back(r->result);
        return out;
    }
    // Pauses are told apart by their length alone.
    size_t sleeps_of(milliseconds d) const { return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), d)); }
};

TEST(Watcher, UnavailableServiceIsReportedOnceThenRetriedSilently) {
    support::LogCapture log;
    WatchRun run;
    // Three failures and then success make four attempts, three retry pauses and one context to
    // release. The log line appears for the first failure only.
    run.pcsc.establishes = {watcher::SCARD_E_NO_SERVICE, watcher::SCARD_E_NO_SERVICE, watcher::SCARD_E_NO_SERVICE};
    // Up, but without a reader: the count stays 0 and is not reported again.
    run.pcsc.listings = {{watcher::SCARD_E_NO_READERS_AVAILABLE, {}}, {watcher::SCARD_E_NO_READERS_AVAILABLE, {}}};
    // Once the scripted listings are used up, the fake goes on listing these readers, so the third
    // listing finds one and the count goes from 0 to 1.
    run.pcsc.readers = {"Reader A"};
    run.pcsc.waits = {Wait{}};
    run.go();
    EXPECT_EQ(log.count("PC/SC not available yet: The Smart card resource manager is not running"), 1u);
    EXPECT_EQ(run.counts(), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(run.sleeps_of(watcher::UNAVAILABLE_RETRY), 3u);
    EXPECT_EQ(run.sleeps_of(watcher::ERROR_PAUSE), 2u);  // the passes without a reader
    EXPECT_EQ(run.pcsc.count("establish"), 4u);
    EXPECT_EQ(run.pcsc.count("release"), 1u);  // only the context that was made
}

TEST(Watcher, ReadersAreAnnouncedFollowedAndCounted) {
    support::LogCapture log;
    WatchRun run;
    // The counts follow the listings: one reader, two, none, then one. The fifth listing comes
    // from the readers below and again holds one, so it adds no event.
    run.pcsc.listings = {{0, {"Reader A"}}, {0, {"Reader A", "Reader B"}}, {watcher::SCARD_E_NO_READERS_AVAILABLE, {}},
                         {0, {"Reader B"}}};
    run.pcsc.readers = {"Reader B"};
    run.pcsc.waits = {{watcher::SCARD_E_TIMEOUT, {}}, {watcher::SCARD_E_TIMEOUT, {}}, {watcher::SCARD_E_TIMEOUT, {}}};
    run.go();
    EXPECT_EQ(run.counts(), (std::vector<size_t>{1, 2, 0, 1}));
    EXPECT_EQ(log.count("INFO  reader connected: Reader A\n"), 1u);
    // B was dropped with the empty list and is announced again when it comes back.
    EXPECT_EQ(log.count("INFO  reader connected: Reader B\n"), 2u);
    // A time-out starts the next pass at once, with a fresh listing.
    EXPECT_EQ(run.pcsc.count("list"), 5u);
    EXPECT_EQ(run.sleeps_of(watcher::ERROR_PAUSE), 1u);  // only the pass without a reader
}

TEST(Watcher, InvalidReaderNamesAreLoggedReadable) {
    support::LogCapture log;
    WatchRun run;
    // The byte E9 is not valid UTF-8 in either place. Each one becomes U+FFFD in the log, so the
    // log stays valid text whatever a driver calls its reader.
    run.pcsc.readers = {"Lecteur \xE9t\xE9"};
    run.go();
    EXPECT_EQ(log.count("reader connected: Lecteur \xEF\xBF\xBDt\xEF\xBF\xBD\n"), 1u);
}

TEST(Watcher, InsertedCardIsReadOnceUntilSeenAbsent) {
    support::LogCapture log;
    WatchRun run;
    run.pcsc.readers = {"Reader A", "Reader B"};
    // A read is set off by the change from absent to present, not by presence itself. The upper
    // half of the state changes with each event here, so comparing whole state values would take
    // the third wait for a new card.
    run.pcsc.waits = {
        {0, {{"Reader A", EMPTY}, {"Reader B", EMPTY}}},  // first look: both empty
        {0, {{"Reader B", PRESENT | 0x10000}}},           // inserted in B
        {0, {{"Reader B", PRESENT | 0x20000}}},           // still there (another event): not read again
        {0, {{"Reader B", EMPTY | 0x30000}}},             // removed
        {0, {{"Reader B", PRESENT | 0x40000}}},           // inserted again
    };
    run.go();
    const auto reads = run.reads();
    ASSERT_EQ(reads.size(), 2u);
    for (const auto& r : reads) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->identity_file, support::sample_eid_files().at(belpic::IDENTITY_FILE));
        // The photo is held as an optional value, which has to be present after a complete read.
        EXPECT_EQ(*r->photo, support::sample_eid_files().at(belpic::PHOTO));
    }
    EXPECT_EQ(run.pcsc.count("connect Reader B"), 2u);
    EXPECT_EQ(run.pcsc.count("connect Reader A"), 0u);
    EXPECT_EQ(log.count("card inserted in Reader B"), 2u);
    EXPECT_EQ(log.count("INFO  card removed from Reader B\n"), 1u);
    EXPECT_EQ(log.count("chip read: 161 + 256 + 1010 bytes"), 2u);
    // A transaction left open would keep other programs away from the card.
    EXPECT_EQ(run.pcsc.count("begin"), run.pcsc.count("end"));
    // The card is left as it is on disconnecting, so a program that shares it does not see a
    // reset.
    EXPECT_EQ(run.pcsc.count("disconnect leave"), 2u);
}

TEST(Watcher, CardPresentAtStartIsReadAtOnce) {
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    // The first look at a reader counts as a change too, so a card inserted before the program
    // started needs no removal first.
    run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
    run.go();
    ASSERT_EQ(run.reads().size(), 1u);
    EXPECT_TRUE(run.reads()[0]);
}

TEST(Watcher, MuteCardIsNotConnected) {
    support::LogCapture log;
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    // The card is present but silent, so connecting would be pointless. A read result is still
    // sent, which lets the receiver tell this from an empty reader.
    run.pcsc.waits = {{0, {{"Reader A", PRESENT | watcher::SCARD_STATE_MUTE}}}};
    run.go();
    ASSERT_EQ(run.reads().size(), 1u);
    EXPECT_EQ(run.reads()[0].error(), ReadError::reader("the card gives no answer to reset"));
    EXPECT_EQ(run.pcsc.count("connect Reader A"), 0u);
    EXPECT_EQ(log.count("chip not read: reader error: the card gives no answer to reset"), 1u);
}

TEST(Watcher, SharingViolationsAreRetriedSixTimesInAll) {
    struct Case {
        std::deque<watcher::Code> connects;
        bool read;
        size_t attempts;
    };
    const watcher::Code SV = watcher::SCARD_E_SHARING_VIOLATION;
    // Six refusals use up all the attempts. After two refusals the fake's queue is empty and the
    // third attempt connects.
    for (const Case& c : {Case{{SV, SV, SV, SV, SV, SV}, false, 6}, Case{{SV, SV}, true, 3}}) {
        WatchRun run;
        run.pcsc.readers = {"Reader A"};
        run.pcsc.connects = c.connects;
        run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
        run.go();
        ASSERT_EQ(run.reads().size(), 1u);
        EXPECT_EQ(run.pcsc.count("connect Reader A"), c.attempts);
        // The pause lies between attempts, with none after the last: five for six attempts, two
        // for three.
        EXPECT_EQ(run.sleeps_of(watcher::SHARING_RETRY), c.attempts - 1);
        if (c.read) {
            EXPECT_TRUE(run.reads()[0]);
        } else {
            EXPECT_EQ(run.reads()[0].error(),
                      ReadError::reader("The smart card cannot be accessed because of other connections outstanding"));
            EXPECT_EQ(run.pcsc.count("disconnect leave"), 0u);  // never connected
        }
    }
}

TEST(Watcher, CardResetDuringEveryReadIsReadFourTimes) {
    support::LogCapture log;
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
    // Every read is cut by a reset after a few commands.
    size_t in_read = 0;
    run.pcsc.card = [&](size_t, const watcher::Bytes& command, watcher::Bytes& response) {
        // The counter runs on across reads. Each read is cut at its third command, so four reads
        // take twelve commands and none completes.
        if (++in_read % 3 == 0) return watcher::SCARD_W_RESET_CARD;
        response = run.card.respond(command);
        return watcher::SCARD_S_SUCCESS;
    };
    run.go();
    ASSERT_EQ(run.reads().size(), 1u);
    EXPECT_EQ(run.reads()[0].error(), ReadError::card_reset());
    // One read and three repeats make four transactions, each closed even though its read failed.
    // A reconnect comes only before a repeat, hence three, and the single disconnect shows that
    // one connection serves them all.
    EXPECT_EQ(run.pcsc.count("begin"), 4u);
    EXPECT_EQ(run.pcsc.count("end"), 4u);
    EXPECT_EQ(run.pcsc.count("reconnect"), 3u);
    EXPECT_EQ(log.count("INFO  card reset by another program; reading again\n"), 3u);
    EXPECT_EQ(log.count("chip not read: the card was reset by another program"), 1u);
    EXPECT_EQ(run.pcsc.count("disconnect leave"), 1u);
}

TEST(Watcher, ResetOnceThenReadAgainSucceeds) {
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
    run.pcsc.card = [&](size_t index, const watcher::Bytes& command, watcher::Bytes& response) {
        // The index counts from 0 and keeps rising through the second read, so only the fifth
        // command of the run is cut.
        if (index == 4) return watcher::SCARD_W_RESET_CARD;
        response = run.card.respond(command);
        return watcher::SCARD_S_SUCCESS;
    };
    run.go();
    ASSERT_EQ(run.reads().size(), 1u);
    ASSERT_TRUE(run.reads()[0]);
    // The repeat starts from the beginning; bytes kept from the interrupted read would show up
    // here as a longer or mixed file.
    EXPECT_EQ(run.reads()[0]->identity_file, support::sample_eid_files().at(belpic::IDENTITY_FILE));
    EXPECT_EQ(run.pcsc.count("reconnect"), 1u);
}

TEST(Watcher, CardPulledOutDuringTheReadIsCardRemoved) {
    struct Case {
        const char* where;
        // Zero means that this step does not fail.
        watcher::Code transmit = 0, begin = 0, reconnect = 0;
    };
    // The card can vanish at a command, at the start of the transaction, or at the reconnect that
    // follows a reset. In the last case the removal must win over the reset that came before it.
    // Two different codes for a missing card lead to the same error.
    for (const Case& c : {Case{"transmit", watcher::SCARD_W_REMOVED_CARD},
                          Case{"transmit", watcher::SCARD_E_NO_SMARTCARD},
                          Case{"transaction", 0, watcher::SCARD_W_REMOVED_CARD},
                          Case{"reconnect", watcher::SCARD_W_RESET_CARD, 0, watcher::SCARD_W_REMOVED_CARD}}) {
        WatchRun run;
        run.pcsc.readers = {"Reader A"};
        run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
        if (c.begin) run.pcsc.begins = {c.begin};
        if (c.reconnect) run.pcsc.reconnects = {c.reconnect};
        run.pcsc.card = [&](size_t index, const watcher::Bytes& command, watcher::Bytes& response) {
            // From the third command on every one fails, as with a card that is really gone.
            if (c.transmit && index >= 2) return c.transmit;
            response = run.card.respond(command);
            return watcher::SCARD_S_SUCCESS;
        };
        run.go();
        ASSERT_EQ(run.reads().size(), 1u) << c.where;
        EXPECT_EQ(run.reads()[0].error(), ReadError::card_removed()) << c.where;
        // The connection is closed even when the card is no longer there.
        EXPECT_EQ(run.pcsc.count("disconnect leave"), 1u) << c.where;
    }
}

TEST(Watcher, FailedDisconnectIsRepeatedWithReset) {
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
    // Only the first disconnect is scripted to fail. The second attempt asks for a reset, and the
    // read that was already complete is still reported as a success.
    run.pcsc.disconnects = {watcher::SCARD_E_INVALID_HANDLE};
    run.go();
    EXPECT_EQ(run.pcsc.count("disconnect leave"), 1u);
    EXPECT_EQ(run.pcsc.count("disconnect reset"), 1u);
    EXPECT_TRUE(run.reads().at(0));
}

TEST(Watcher, NonEidCardIsReportedAsSuch) {
    WatchRun run;
    run.card = CardEmulator::other_card();
    run.pcsc.readers = {"Reader A"};
    run.pcsc.waits = {{0, {{"Reader A", PRESENT}}}};
    run.go();
    // The error carries the number 0x6A82 and is distinct from a reader error, so the receiver can
    // tell a foreign card from a faulty reader.
    EXPECT_EQ(run.reads().at(0).error(), ReadError::not_eid(0x6A82));
}

TEST(Watcher, ServiceStoppingReconnectsAtOnceAndReadsACardStillPresent) {
    support::LogCapture log;
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    run.pcsc.waits = {
        {0, {{"Reader A", PRESENT}}},
        {watcher::SCARD_E_SERVICE_STOPPED, {}},
        {0, {{"Reader A", PRESENT}}},  // the card never left
    };
    run.go();
    EXPECT_EQ(log.count("INFO  PC/SC service stopped; reconnecting\n"), 1u);
    // A new context starts with no known readers or cards, so the reader is announced again and
    // the card read again. The last reported count outlives the context.
    EXPECT_EQ(log.count("reader connected: Reader A"), 2u);
    EXPECT_EQ(run.reads().size(), 2u);
    EXPECT_EQ(run.pcsc.count("establish"), 2u);
    EXPECT_EQ(run.pcsc.count("release"), 2u);
    // A single loss after a good listing is followed by a new context without any pause.
    EXPECT_TRUE(run.sleeps.empty());
    EXPECT_EQ(run.counts(), (std::vector<size_t>{1}));  // the same count is not reported again
}

TEST(Watcher, EveryContextLossLeavesTheLoop) {
    for (watcher::Code code : {watcher::SCARD_E_NO_SERVICE, watcher::SCARD_E_SERVICE_STOPPED,
                               watcher::SCARD_E_INVALID_HANDLE}) {
        support::LogCapture log;
        WatchRun run;
        // Each code is met in both places where the loop can notice it. The first pass times out,
        // the second loses its context while listing, and the pass after that loses it while
        // waiting: two losses, so three contexts.
        run.pcsc.listings = {{0, {"Reader A"}}, {code, {}}};
        run.pcsc.readers = {"Reader A"};
        run.pcsc.waits = {{watcher::SCARD_E_TIMEOUT, {}}, {code, {}}};
        run.go();
        EXPECT_EQ(log.count("PC/SC service stopped; reconnecting"), 2u) << std::hex << code;
        EXPECT_EQ(run.pcsc.count("establish"), 3u);
    }
}

TEST(Watcher, ContextLostAgainAndAgainBeforeAnyListingPauses) {
    WatchRun run;
    // Three losses and then a working context make four attempts. The pauses keep a service that
    // accepts connections but fails at once from driving the loop at full speed.
    run.pcsc.listings = {{watcher::SCARD_E_NO_SERVICE, {}}, {watcher::SCARD_E_NO_SERVICE, {}},
                         {watcher::SCARD_E_NO_SERVICE, {}}};
    run.pcsc.readers = {"Reader A"};
    run.go();
    // The first loss reconnects at once, each further one in a row after a pause.
    EXPECT_EQ(run.sleeps_of(watcher::ERROR_PAUSE), 2u);
    EXPECT_EQ(run.pcsc.count("establish"), 4u);
}

TEST(Watcher, ListingAndWaitingErrorsAreLoggedAndRetriedAfterAPause) {
    support::LogCapture log;
    WatchRun run;
    run.pcsc.listings = {{0x80100013, {}}};  // SCARD_F_COMM_ERROR
    run.pcsc.readers = {"Reader A"};
    // The second code is not a PC/SC code at all and is logged with the text for unknown errors.
    run.pcsc.waits = {{0x80100006, {}}, {0x00ABCDEF, {}}};
    run.go();
    EXPECT_EQ(log.count("WARN  listing readers failed: An internal communications error has been detected\n"), 1u);
    EXPECT_EQ(log.count("WARN  waiting for a card failed: Not enough memory available to complete this command\n"), 1u);
    EXPECT_EQ(
        log.count("WARN  waiting for a card failed: An internal error has been detected, but the source is unknown\n"),
        1u);
    // One failed listing and two failed waits, each followed by a pause.
    EXPECT_EQ(run.sleeps_of(watcher::ERROR_PAUSE), 3u);
}

TEST(Watcher, WaitsThatAnswerAtOnceCannotMakeTheLoopSpin) {
    WatchRun run;
    run.pcsc.readers = {"Reader A"};
    // Two codes alternate, so the limit has to count quick answers in a row whatever their code.
    // Three times the limit gives three pauses, one for each full set.
    for (int i = 0; i < 3 * watcher::MAX_QUICK_WAITS; ++i)
        run.pcsc.waits.push_back({i % 2 ? watcher::SCARD_E_UNKNOWN_READER : watcher::SCARD_E_READER_UNAVAILABLE, {}});
    run.go();
    EXPECT_EQ(run.sleeps_of(watcher::ERROR_PAUSE), 3u);
}

TEST(Watcher, StopFlagSetBeforehandEndsAtOnce) {
    WatchRun run;
    run.stop = true;
    run.go();
    // The flag is looked at before the first call, so not even a context is made.
    EXPECT_TRUE(run.pcsc.calls.empty());
}

TEST(PcscCodes, NormalisedAndDescribed) {
    struct Case {
        // Wide enough for a code that arrives either as a positive number or sign-extended from 32
        // bits; the first two rows show one of each.
        int64_t raw;
        watcher::Code code;
        std::string_view text;
    };
    // A known code is kept, and a value outside the known ones becomes the unknown error.
    // 0x80100022 is kept as it is, though its text is the one for unknown errors. The last row
    // ends in the same digits as the time-out, but a bit above the 32nd is set; cutting it to 32
    // bits would wrongly make it a time-out.
    for (const Case& c : {
             Case{0x8010000A, watcher::SCARD_E_TIMEOUT, "The user-specified timeout value has expired"},
             Case{static_cast<int32_t>(0x80100069), watcher::SCARD_W_REMOVED_CARD,
                  "The smart card has been removed, so further communication is not possible"},
             Case{0x8010002E, watcher::SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader"},
             Case{0x80100022, 0x80100022, "An internal error has been detected, but the source is unknown"},
             Case{0x80100032, watcher::SCARD_F_UNKNOWN_ERROR, "An internal error has been detected, but the source is unknown"},
             Case{0x80100073, watcher::SCARD_F_UNKNOWN_ERROR, "An internal error has been detected, but the source is unknown"},
             Case{0x1234, watcher::SCARD_F_UNKNOWN_ERROR, "An internal error has been detected, but the source is unknown"},
             Case{0x18010000A, watcher::SCARD_F_UNKNOWN_ERROR, "An internal error has been detected, but the source is unknown"},
         }) {
        EXPECT_EQ(watcher::normalise(c.raw), c.code) << std::hex << c.raw;
        EXPECT_EQ(watcher::describe(watcher::normalise(c.raw)), c.text) << std::hex << c.raw;
        // The texts are placed inside longer messages and log lines, so they carry no full stop.
        EXPECT_NE(c.text.back(), '.');
    }
    // Reset and removal get errors of their own because the watcher acts on them; other codes
    // become a reader error with the described text.
    EXPECT_EQ(watcher::read_error(watcher::SCARD_W_RESET_CARD), ReadError::card_reset());
    EXPECT_EQ(watcher::read_error(watcher::SCARD_E_NO_SMARTCARD), ReadError::card_removed());
    EXPECT_EQ(watcher::read_error(watcher::SCARD_E_SHARING_VIOLATION).message(),
              "reader error: The smart card cannot be accessed because of other connections outstanding");
}

TEST(PcscTransport, PassesBytesThroughAndMapsFailures) {
    std::atomic<bool> stop{false};
    FakePcsc pcsc(stop);
    pcsc.card = [](size_t index, const watcher::Bytes& command, watcher::Bytes& response) {
        if (index == 1) return watcher::SCARD_W_RESET_CARD;
        // The cast gives this return the same type as the others, which the lambda's deduced
        // return type requires.
        if (index == 2) return static_cast<watcher::Code>(0x80100016);
        response = command;
        response.push_back(0x90);
        response.push_back(0x00);
        return watcher::SCARD_S_SUCCESS;
    };
    watcher::PcscTransport channel(pcsc, 7, watcher::Protocol::T0);
    // The two closing status bytes stay in the response; judging them is left to the caller.
    EXPECT_EQ(*channel.transmit({0x00, 0xB0}), (watcher::Bytes{0x00, 0xB0, 0x90, 0x00}));
    EXPECT_EQ(channel.transmit({0x00}).error(), ReadError::card_reset());
    EXPECT_EQ(channel.transmit({0x00}).error(),
              ReadError::reader("An attempt was made to end a non-existent transaction"));
}

}  // namespace
