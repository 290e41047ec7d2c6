/*
 * Watches the PC/SC readers on the calling thread and reads the chip of a card when it appears.
 * watch_with() makes a context and gives it to a ContextLoop, whose passes list the readers, wait
 * for a change and call read_card() for a newly present card. When the context is lost the loop
 * returns and watch_with() makes another. Reader counts and read results go to the callback on the
 * same thread, so a slow callback holds up the next pass. System calls go through Pcsc, and
 * normalise() gives their return codes the one form that the comparisons here rely on.
 */
#include "workstation/watcher.h"

#include <winscard.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/logging.h"
#include "common/text.h"

namespace workstation::watcher {

namespace {

// One row of the table describe() searches. The text is a literal, so a view of it stays valid
// after the search.
struct Description {
    Code code;
    std::string_view text;
};

// The standard one-line descriptions of the PC/SC return codes.
constexpr std::array<Description, 62> DESCRIPTIONS{{
    {0x80100001, "An internal consistency check failed"},
    {0x80100002, "The action was cancelled by an SCardCancel request"},
    {0x80100003, "The supplied handle was invalid"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "Registry startup information is missing or invalid"},
    {0x80100006, "Not enough memory available to complete this command"},
    {0x80100007, "An internal consistency timer has expired"},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data"},
    {0x80100009, "The specified reader name is not recognized"},
    {0x8010000A, "The user-specified timeout value has expired"},
    {0x8010000B, "The smart card cannot be accessed because of other connections outstanding"},
    {0x8010000C, "The operation requires a Smart Card, but no Smart Card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the smart card"},
    {0x80100010, "The reader or smart card is not ready to accept commands"},
    {0x80100011, "One or more of the supplied parameters values could not be properly interpreted"},
    {0x80100012, "The action was cancelled by the system, presumably to log off or shut down"},
    {0x80100013, "An internal communications error has been detected"},
    {0x80100014, "An internal error has been detected, but the source is unknown"},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string"},
    {0x80100016, "An attempt was made to end a non-existent transaction"},
    {0x80100017, "The specified reader is not currently available for use"},
    {0x80100018, "The operation has been aborted to allow the server application to exit"},
    {0x80100019, "The PCI Receive buffer was too small"},
    {0x8010001A, "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "The reader driver did not produce a unique reader name"},
    {0x8010001C, "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "The Smart card resource manager is not running"},
    {0x8010001E, "The Smart card resource manager has shut down"},
    {0x8010001F, "An unexpected card error has occurred"},
    {0x80100020, "No Primary Provider can be found for the smart card"},
    {0x80100021, "The requested order of object creation is not supported"},
    {0x80100023, "The identified directory does not exist in the smart card"},
    {0x80100024, "The identified file does not exist in the smart card"},
    {0x80100025, "The supplied path does not represent a smart card directory"},
    {0x80100026, "The supplied path does not represent a smart card file"},
    {0x80100027, "Access is denied to this file"},
    {0x80100028, "The smart card does not have enough memory to store the information"},
    {0x80100029, "There was an error trying to set the smart card file object pointer"},
    {0x8010002A, "The supplied PIN is incorrect"},
    {0x8010002B, "An unrecognized error code was returned from a layered component"},
    {0x8010002C, "The requested certificate does not exist"},
    {0x8010002D, "The requested certificate could not be obtained"},
    {0x8010002E, "Cannot find a smart card reader"},
    {0x8010002F, "A communications error with the smart card has been detected. Retry the operation"},
    {0x80100030, "The requested key container does not exist on the smart card"},
    {0x80100031, "The Smart card resource manager is too busy to complete this operation"},
    {0x80100065, "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067, "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid"},
    {0x80100069, "The smart card has been removed, so further communication is not possible"},
    {0x8010006A, "Access was denied because of a security violation"},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented"},
    {0x8010006C, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached"},
    {0x8010006D, "The end of the smart card file has been reached"},
    {0x8010006E, "The action was cancelled by the user"},
    {0x8010006F, "No PIN was presented to the smart card"},
    {0x80100070, "The requested item could not be found in the cache"},
    {0x80100071, "The requested cache item is too old and was deleted from the cache"},
    {0x80100072, "The new cache item exceeds the maximum per-item size defined for the cache"},
}};

// After these codes the context itself is of no more use: the service is gone or the handle no
// longer stands. The pass loop then ends so that watch_with() can make a new one, while other
// failures are retried on the same context.
bool leaves_context(Code code) {
    return code == SCARD_E_NO_SERVICE || code == SCARD_E_SERVICE_STOPPED || code == SCARD_E_INVALID_HANDLE;
}

// For log lines only. PC/SC calls and the lookups by name keep the name's own bytes, since a
// changed name would no longer match its reader.
std::string shown(const std::string& reader_name) { return common::text::decode_lossy(reader_name); }

// The receive buffer of one transmit: the extended-APDU maximum.
constexpr size_t RECEIVE_BUFFER = 4 + 3 + 65536 + 3 + 2;

// Pcsc over the system's library: casts the handles to and from the library's types and puts
// return codes through normalise(). It keeps no state of its own, so one object serves all
// contexts and cards.
class SystemPcsc final : public Pcsc {
public:
    Code establish(Context& context) override {
        SCARDCONTEXT c = 0;
        const Code rv = normalise(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c));
        context = static_cast<Context>(c);
        return rv;
    }

    Code release(Context context) override {
        return normalise(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
    }

    // Asks for the size first and for the names second. Having no reader comes back as an error
    // code with `names` already emptied, and run() takes that as a count of zero.
    Code list_readers(Context context, std::vector<std::string>& names) override {
        names.clear();
        // The list may grow between the size query and the read: try a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            DWORD size = 0;
            Code rv = normalise(SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size));
            if (rv != SCARD_S_SUCCESS) return rv;
            std::string buffer(size, '\0');
            rv = normalise(SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &size));
            // A reader was plugged in between the two calls, so the size is out of date and the
            // next turn asks for it again.
            if (rv == 0x80100008) continue;  // SCARD_E_INSUFFICIENT_BUFFER
            if (rv != SCARD_S_SUCCESS) return rv;
            // `size` now holds the length really written. A list that shrank since the size query
            // leaves an unused tail, which is cut off here.
            buffer.resize(std::min<size_t>(size, buffer.size()));
            // A multi-string: names ended by NUL, the list by an empty name.
            size_t at = 0;
            // The bytes A, NUL, B, C, NUL, NUL give "A" from 0 and "BC" from 2; the walk then
            // stops at the empty name at 5.
            while (at < buffer.size() && buffer[at] != '\0') {
                // For a last name without its NUL, find() gives npos and the minimum turns that
                // into the end of the buffer.
                const size_t end = std::min(buffer.find('\0', at), buffer.size());
                names.push_back(buffer.substr(at, end - at));
                at = end + 1;
            }
            return SCARD_S_SUCCESS;
        }
        // The list outgrew its buffer three times in a row. run() logs this as a failed listing
        // and tries again after a pause.
        return 0x80100008;
    }

    Code get_status_change(Context context, uint32_t timeout_ms, std::vector<ReaderState>& states) override {
        std::vector<SCARD_READERSTATE> raw(states.size());
        for (size_t i = 0; i < states.size(); ++i) {
            raw[i] = SCARD_READERSTATE{};
            // Borrows the bytes of the name, so `states` must not change until the call below has
            // returned.
            raw[i].szReader = states[i].name.c_str();
            raw[i].dwCurrentState = states[i].current;
        }
        const Code rv = normalise(SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout_ms, raw.data(),
                                                       static_cast<DWORD>(raw.size())));
        // Events are copied on success only; after a timeout the states keep what they had.
        // `current` is left alone here, as handle_states() moves it on once the event has been
        // dealt with.
        if (rv == SCARD_S_SUCCESS)
            for (size_t i = 0; i < states.size(); ++i) states[i].event = static_cast<uint32_t>(raw[i].dwEventState);
        return rv;
    }

    Code connect(Context context, const std::string& reader, Card& card, Protocol& protocol) override {
        SCARDHANDLE handle = 0;
        DWORD active = 0;
        // Shared mode lets other programs use the card as well, which is why read_card() has to
        // expect sharing violations and resets by them.
        const Code rv = normalise(SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_SHARED,
                                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &active));
        card = static_cast<Card>(handle);
        protocol = protocol_of(active);
        return rv;
    }

    Code reconnect(Card card, Protocol& protocol) override {
        DWORD active = 0;
        // Takes the same handle up again after a reset. SCARD_LEAVE_CARD asks for no further
        // reset, which would disturb the other programs on the card in turn.
        const Code rv = normalise(SCardReconnect(static_cast<SCARDHANDLE>(card), SCARD_SHARE_SHARED,
                                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active));
        // The protocol may be agreed anew here, so later transmits must use this value; on failure
        // the old one stays.
        if (rv == SCARD_S_SUCCESS) protocol = protocol_of(active);
        return rv;
    }

    Code disconnect(Card card, Disposition disposition) override {
        return normalise(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition_of(disposition)));
    }

    Code begin_transaction(Card card) override {
        return normalise(SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
    }

    Code end_transaction(Card card, Disposition disposition) override {
        return normalise(SCardEndTransaction(static_cast<SCARDHANDLE>(card), disposition_of(disposition)));
    }

    Code transmit(Card card, Protocol protocol, const Bytes& command, Bytes& response) override {
        // The request header has to match the protocol agreed at connect or reconnect.
        const SCARD_IO_REQUEST* pci = protocol == Protocol::T0   ? SCARD_PCI_T0
                                      : protocol == Protocol::T1 ? SCARD_PCI_T1
                                                                 : SCARD_PCI_RAW;
        Bytes buffer(RECEIVE_BUFFER, 0);
        // On the way in this is the room in the buffer, on the way out the number of bytes
        // received.
        DWORD received = static_cast<DWORD>(buffer.size());
        const Code rv = normalise(SCardTransmit(static_cast<SCARDHANDLE>(card), pci, command.data(),
                                                static_cast<DWORD>(command.size()), nullptr, buffer.data(), &received));
        if (rv != SCARD_S_SUCCESS) return rv;
        buffer.resize(std::min<size_t>(received, buffer.size()));
        response = std::move(buffer);
        return rv;
    }

private:
    static Protocol protocol_of(DWORD active) {
        if (active == SCARD_PROTOCOL_T0) return Protocol::T0;
        if (active == SCARD_PROTOCOL_T1) return Protocol::T1;
        return Protocol::Raw;
    }
    static DWORD disposition_of(Disposition d) { return d == Disposition::Reset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD; }
};

// The pass loop on one established context. Returns true when the context was lost, false when the stop
// flag was found set.
class ContextLoop {
public:
    // Apart from the context handle, the arguments are kept as references and must outlive the
    // loop.
    ContextLoop(Pcsc& pcsc, Pcsc::Context context, const std::atomic<bool>& stop, const Callback& callback,
            const Sleep& sleep, std::optional<size_t>& last_count)
        : pcsc_(pcsc), context_(context), stop_(stop), callback_(callback), sleep_(sleep), last_count_(last_count) {}

    // A pass lists the readers, brings the followed ones up to date and waits up to WAIT_MS for a
    // change. Listing anew each time is how a reader plugged in during a wait gets noticed. The
    // stop flag is looked at between passes, so a running wait, pause or card read finishes first.
    bool run() {
        while (!stop_.load()) {
            std::vector<std::string> names;
            Code rv = pcsc_.list_readers(context_, names);
            // Having no readers is a normal state: the empty list goes on to follow(), which drops
            // the old readers and reports zero.
            if (rv == SCARD_E_NO_READERS_AVAILABLE) {
                names.clear();
            } else if (leaves_context(rv)) {
                return true;
            } else if (rv != SCARD_S_SUCCESS) {
                platform::logging::warn("listing readers failed: {}", describe(rv));
                sleep_(ERROR_PAUSE);
                continue;
            }
            listed_once_ = true;
            follow(names);
            // With no reader to wait on, this pause takes the place of the wait and keeps the loop
            // from spinning.
            if (states_.empty()) {
                sleep_(ERROR_PAUSE);
                continue;
            }

            const auto began = std::chrono::steady_clock::now();
            rv = pcsc_.get_status_change(context_, WAIT_MS, states_);
            bool read_a_card = false;
            if (rv == SCARD_S_SUCCESS) {
                read_a_card = handle_states();
            } else if (leaves_context(rv)) {
                // A timeout is the usual end of a quiet wait, and a reader that vanished after the
                // listing is dropped by the next one. These codes are not logged, but they still
                // count as quick passes when they come at once.
                return true;
            } else if (rv != SCARD_E_TIMEOUT && rv != SCARD_E_UNKNOWN_READER && rv != SCARD_E_READER_UNAVAILABLE) {
                platform::logging::warn("waiting for a card failed: {}", describe(rv));
                sleep_(ERROR_PAUSE);
                // The pause has just been taken, so the count of quick passes starts over.
                quick_ = 0;
                continue;
            }
            // Bound the passes that start at once: a layer that keeps answering immediately gets a pause.
            if (!read_a_card && std::chrono::steady_clock::now() - began < QUICK_WAIT) {
                if (++quick_ >= MAX_QUICK_WAITS) {
                    quick_ = 0;
                    sleep_(ERROR_PAUSE);
                }
            } else {
                // A card read, or a wait of at least QUICK_WAIT, breaks the row: only quick passes
                // that follow one another add up.
                quick_ = 0;
            }
        }
        return false;
    }

    // Whether any listing succeeded on this context.
    bool listed_once() const { return listed_once_; }

private:
    // Brings states_ and present_ in line with the listing. A reader that stays keeps its last
    // seen state, so the next wait reports changes only and a card left in place is not read
    // again.
    void follow(const std::vector<std::string>& names) {
        const auto listed = [&](const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        std::erase_if(states_, [&](const ReaderState& s) { return !listed(s.name); });
        // Presence is forgotten with the reader: when it is listed again with a card in it, that
        // card counts as newly inserted.
        std::erase_if(present_, [&](const auto& entry) { return !listed(entry.first); });
        for (const std::string& name : names) {
            const bool known =
                std::any_of(states_.begin(), states_.end(), [&](const ReaderState& s) { return s.name == name; });
            if (known) continue;
            platform::logging::info("reader connected: {}", shown(name));
            // SCARD_STATE_UNAWARE makes the next wait return at once with the reader's real state,
            // so a card that was already inserted is found too.
            states_.push_back(ReaderState{name, SCARD_STATE_UNAWARE, 0});
        }
        // Tells the count when it differs from the last one told, and the first time even if it is
        // zero. One reader swapped for another between two listings leaves the count as it was and
        // tells nothing.
        if (!last_count_ || *last_count_ != names.size()) {
            last_count_ = names.size();
            callback_(ReaderCount{names.size()});
        }
    }

    // Finds insertions and removals by comparing each reader's presence bit with the one seen
    // before. It returns whether a card was read, because such a pass must not count as a quick
    // one.
    bool handle_states() {
        bool read_a_card = false;
        for (ReaderState& state : states_) {
            const bool present = (state.event & SCARD_STATE_PRESENT) != 0;
            // Adds an entry for a new reader and leaves a known one as it was. A new reader counts
            // as empty until now, so a card already in it is read.
            auto [it, fresh] = present_.try_emplace(state.name, present);
            const bool before = fresh ? false : it->second;
            // Noted whatever the read comes to: on this context a card that fails is tried again
            // only after the card or its reader has been away.
            it->second = present;
            if (present && !before) {
                read_a_card = true;
                // The read and the callback run inside this loop, so events of the readers after
                // this one wait until both are done.
                callback_(ChipRead{read_card(pcsc_, context_, state.name, state.event, sleep_)});
            } else if (!present && before) {
                platform::logging::info("card removed from {}", shown(state.name));
            }
            // The next wait returns when the state differs from this one. Without this step the
            // same event would come back at once, pass after pass.
            state.current = state.event;
        }
        return read_a_card;
    }

    Pcsc& pcsc_;
    Pcsc::Context context_;
    const std::atomic<bool>& stop_;
    const Callback& callback_;
    const Sleep& sleep_;
    std::optional<size_t>& last_count_;
    // One entry per listed reader; `current` carries the state last dealt with into the next wait.
    std::vector<ReaderState> states_;
    // Whether each reader held a card when last looked at. It starts empty with each context, so a
    // card left in its reader is read again after the service has restarted.
    std::map<std::string, bool> present_;
    // Quick passes in a row, reset by a slower one, by a card read and by the pauses after a
    // failed wait or a full row.
    int quick_ = 0;
    bool listed_once_ = false;
};

// The log gets the sizes of the files and not their bytes, which hold the card holder's data.
void log_result(const belpic::Result<belpic::ChipFiles>& result) {
    if (result)
        platform::logging::info("chip read: {} + {} + {} bytes", result->identity_file.size(), result->identity_signature.size(),
                      result->rrn_certificate.size());
    else
        platform::logging::info("chip not read: {}", result.error().message());
}

}  // namespace

// Gives a return code one unsigned 32-bit form. 0x80100009 passes as it is; the same code held as
// a negative 32-bit number arrives as 0xFFFFFFFF80100009 and goes round once more with its low
// half.
Code normalise(int64_t raw) {
    if (raw == 0) return SCARD_S_SUCCESS;
    const auto value = static_cast<uint64_t>(raw);
    if ((value >= 0x80100001 && value <= 0x80100031) || (value >= 0x80100065 && value <= 0x80100072))
        return static_cast<Code>(value);
    // A 32-bit LONG sign-extended into 64 bits.
    if ((value >> 32) == 0xFFFFFFFF) return normalise(static_cast<int64_t>(value & 0xFFFFFFFF));
    // Values outside the two ranges all become this one code, which has a text in the table.
    return SCARD_F_UNKNOWN_ERROR;
}

// A linear search, called when something went wrong. 0x80100022 passes normalise() but has no row,
// so it gets the text of the unknown error.
std::string_view describe(Code code) {
    for (const Description& d : DESCRIPTIONS)
        if (d.code == code) return d.text;
    // Ends after one more call because SCARD_F_UNKNOWN_ERROR has a row of its own; without that
    // row this would call itself for ever.
    return describe(SCARD_F_UNKNOWN_ERROR);
}

// Sorts codes by what follows from them: a reset makes read_card() read again, while any code
// other than a removal or a reset carries its description along. A missing card counts as removed,
// since an event had just shown it present.
belpic::ReadError read_error(Code code) {
    if (code == SCARD_E_NO_SMARTCARD || code == SCARD_W_REMOVED_CARD) return belpic::ReadError::card_removed();
    if (code == SCARD_W_RESET_CARD) return belpic::ReadError::card_reset();
    return belpic::ReadError::reader(std::string(describe(code)));
}

// Built at the first call, once even when several threads arrive together, and kept until the
// process ends.
Pcsc& system_pcsc() {
    static SystemPcsc pcsc;
    return pcsc;
}

// The channel belpic::read_chip() sends its commands through. PC/SC codes become read errors here,
// so a reset in the middle of a read can reach read_card() as CardReset.
belpic::Result<Bytes> PcscTransport::transmit(const Bytes& command) {
    Bytes response;
    const Code rv = pcsc_.transmit(card_, protocol_, command, response);
    if (rv != SCARD_S_SUCCESS) return common::unexpected(read_error(rv));
    return response;
}

// Connects, reads within a transaction and disconnects, reading again when another program resets
// the card. The work sits in `attempt` so that its early returns all pass through the one
// log_result() below. `event_state` is the state that announced the card; a mute card is given up
// before any connect.
belpic::Result<belpic::ChipFiles> read_card(Pcsc& pcsc, Pcsc::Context context, const std::string& reader,
                                            uint32_t event_state, const Sleep& sleep) {
    using Result = belpic::Result<belpic::ChipFiles>;
    platform::logging::info("card inserted in {}", shown(reader));

    const auto attempt = [&]() -> Result {
        if (event_state & SCARD_STATE_MUTE)
            return common::unexpected(belpic::ReadError::reader("the card gives no answer to reset"));

        Pcsc::Card card = 0;
        Protocol protocol = Protocol::Raw;
        Code rv = SCARD_S_SUCCESS;
        // Only a sharing violation is worth another try, as the other program may let go of the
        // card; any other answer ends the loop. There is no pause before the first try or after
        // the last, so three tries would take two pauses.
        for (int i = 0; i < CONNECT_ATTEMPTS; ++i) {
            if (i > 0) sleep(SHARING_RETRY);
            rv = pcsc.connect(context, reader, card, protocol);
            if (rv != SCARD_E_SHARING_VIOLATION) break;
        }
        // Nothing is connected yet, so this return owes no disconnect.
        if (rv != SCARD_S_SUCCESS) return common::unexpected(read_error(rv));

        Result result = common::unexpected(belpic::ReadError::card_reset());
        // `rereads` counts the reads after the first. If REREADS_AFTER_RESET were 2, a card reset
        // every time would be read three times, and the third CardReset would be the result.
        for (int rereads = 0;; ++rereads) {
            // The transaction keeps other programs from sending commands in between, which could
            // select another file halfway through the read.
            rv = pcsc.begin_transaction(card);
            if (rv != SCARD_S_SUCCESS) {
                // A reset found at this point also becomes CardReset and takes the same way
                // through reconnect() as one found during the read.
                result = common::unexpected(read_error(rv));
            } else {
                PcscTransport channel(pcsc, card, protocol);
                result = belpic::read_chip(channel);
                // Ended after a failed read too, and before any reconnect or disconnect. Its
                // return code is ignored, as the result of the read already stands.
                pcsc.end_transaction(card, Disposition::Leave);
            }
            if (result || result.error().kind != belpic::ReadError::CardReset || rereads >= REREADS_AFTER_RESET) break;
            platform::logging::info("card reset by another program; reading again");
            // Until it is reconnected, the handle keeps answering that the card was reset, so
            // reading again without this would fail the same way.
            rv = pcsc.reconnect(card, protocol);
            if (rv != SCARD_S_SUCCESS) {
                result = common::unexpected(read_error(rv));
                break;
            }
        }
        // Reached after every successful connect, also when a reconnect failed. The card is left
        // as it is for other programs; the call with a reset is a second try to give the handle
        // up.
        if (pcsc.disconnect(card, Disposition::Leave) != SCARD_S_SUCCESS) pcsc.disconnect(card, Disposition::Reset);
        return result;
    };

    Result result = attempt();
    log_result(result);
    return result;
}

// Holds one context at a time and releases it before the next is made. It returns only once the
// stop flag has been found set.
void watch_with(Pcsc& pcsc, const std::atomic<bool>& stop, const Callback& callback, const Sleep& sleep) {
    // Lives outside the contexts, so a new context with as many readers as before does not report
    // the count again.
    std::optional<size_t> last_count;
    bool lost_early = false;  // the previous context was lost before any listing succeeded
    while (!stop.load()) {
        Pcsc::Context context = 0;
        const Code rv = pcsc.establish(context);
        if (rv != SCARD_S_SUCCESS) {
            // Logged and told once per outage: later rounds find the count at 0 and stay silent.
            // The same holds when the service goes away while no reader was connected.
            if (!(last_count && *last_count == 0)) {
                platform::logging::info("PC/SC not available yet: {}", describe(rv));
                last_count = 0;
                callback(ReaderCount{0});
            }
            sleep(UNAVAILABLE_RETRY);
            continue;
        }
        ContextLoop passes(pcsc, context, stop, callback, sleep, last_count);
        const bool lost = passes.run();
        if (!lost) {
            pcsc.release(context);
            return;
        }
        platform::logging::info("PC/SC service stopped; reconnecting");
        pcsc.release(context);
        // A service that takes every new context away again at once would make this loop spin: the
        // second loss in a row without a single listing waits before the next context.
        const bool early = !passes.listed_once();
        // The first early loss finds lost_early false and goes on at once; a second one in a row
        // waits. A context that managed a listing sets the flag back to false.
        if (early && lost_early && !stop.load()) sleep(ERROR_PAUSE);
        lost_early = early;
    }
}

// Runs on the real PC/SC layer with plain sleeps. Setting the stop flag does not cut a sleep
// short, so it is noticed when the sleep is over.
void watch(const std::atomic<bool>& stop, const Callback& callback) {
    watch_with(system_pcsc(), stop, callback, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace workstation::watcher
