// The card-watcher loop: keeps a PC/SC context, follows the list of smart-card readers, waits for card
// events, reads the chip of every inserted card and reports reader counts and chip reads to a callback.
// The ten PC/SC calls it makes sit behind `Pcsc`, so the loop runs against pcsc-lite or a scripted fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "workstation/belpic.h"

namespace workstation::watcher {

using Bytes = belpic::Bytes;

// A PC/SC return code, normalised to 32 bits (pcsc-lite on Linux returns a 64-bit LONG).
using Code = uint32_t;

inline constexpr Code SCARD_S_SUCCESS = 0;
inline constexpr Code SCARD_E_INVALID_HANDLE = 0x80100003;
inline constexpr Code SCARD_E_UNKNOWN_READER = 0x80100009;
inline constexpr Code SCARD_E_TIMEOUT = 0x8010000A;
inline constexpr Code SCARD_E_SHARING_VIOLATION = 0x8010000B;
inline constexpr Code SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr Code SCARD_F_UNKNOWN_ERROR = 0x80100014;
inline constexpr Code SCARD_E_READER_UNAVAILABLE = 0x80100017;
inline constexpr Code SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr Code SCARD_E_SERVICE_STOPPED = 0x8010001E;
inline constexpr Code SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
inline constexpr Code SCARD_W_RESET_CARD = 0x80100068;
inline constexpr Code SCARD_W_REMOVED_CARD = 0x80100069;

inline constexpr uint32_t SCARD_STATE_UNAWARE = 0x0000;
inline constexpr uint32_t SCARD_STATE_PRESENT = 0x0020;
inline constexpr uint32_t SCARD_STATE_MUTE = 0x0200;

// A raw return code as this module sees it: success, a known PC/SC code, or SCARD_F_UNKNOWN_ERROR for
// anything outside the PC/SC ranges.
Code normalise(int64_t raw);

// The fixed one-line description of a return code (no final full stop); codes without one are described
// as SCARD_F_UNKNOWN_ERROR.
std::string_view describe(Code code);

// A transport or connection failure as a read error: the card removed, the card reset, or a reader error
// with the code's description.
belpic::ReadError read_error(Code code);

enum class Protocol : uint8_t { T0, T1, Raw };
enum class Disposition : uint8_t { Leave, Reset };

// One reader's record for the status-change wait.
struct ReaderState {
    std::string name;          // the PC/SC reader name, compared byte for byte
    uint32_t current = SCARD_STATE_UNAWARE;  // what the loop last saw
    uint32_t event = 0;        // what the last wait reported
};

// The ten PC/SC calls the watcher makes. Handles are opaque numbers of the implementation.
class Pcsc {
public:
    using Context = int64_t;
    using Card = int64_t;

    virtual ~Pcsc() = default;
    virtual Code establish(Context& context) = 0;                                   // SCardEstablishContext
    virtual Code release(Context context) = 0;                                      // SCardReleaseContext
    virtual Code list_readers(Context context, std::vector<std::string>& names) = 0;  // SCardListReaders
    // SCardGetStatusChange: fills `event` of every state.
    virtual Code get_status_change(Context context, uint32_t timeout_ms, std::vector<ReaderState>& states) = 0;
    // SCardConnect, shared, T=0 or T=1.
    virtual Code connect(Context context, const std::string& reader, Card& card, Protocol& protocol) = 0;
    // SCardReconnect, shared, T=0 or T=1, leaving the card.
    virtual Code reconnect(Card card, Protocol& protocol) = 0;
    virtual Code disconnect(Card card, Disposition disposition) = 0;                // SCardDisconnect
    virtual Code begin_transaction(Card card) = 0;                                  // SCardBeginTransaction
    virtual Code end_transaction(Card card, Disposition disposition) = 0;           // SCardEndTransaction
    // SCardTransmit: `response` gets exactly the bytes the card sent.
    virtual Code transmit(Card card, Protocol protocol, const Bytes& command, Bytes& response) = 0;
};

// pcsc-lite.
Pcsc& system_pcsc();

// The card channel of one read over a connected card inside its open transaction.
class PcscTransport : public belpic::Transport {
public:
    PcscTransport(Pcsc& pcsc, Pcsc::Card card, Protocol protocol) : pcsc_(pcsc), card_(card), protocol_(protocol) {}
    belpic::Result<Bytes> transmit(const Bytes& command) override;

private:
    Pcsc& pcsc_;
    Pcsc::Card card_;
    Protocol protocol_;
};

// The number of readers now listed (0 also while PC/SC is not available).
struct ReaderCount {
    size_t count = 0;
};
// The result of reading one newly inserted card.
struct ChipRead {
    belpic::Result<belpic::ChipFiles> result;
};
using WatchEvent = std::variant<ReaderCount, ChipRead>;

using Callback = std::function<void(WatchEvent)>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Pauses of the loop.
inline constexpr std::chrono::milliseconds UNAVAILABLE_RETRY{3000};
inline constexpr std::chrono::milliseconds ERROR_PAUSE{1000};
inline constexpr std::chrono::milliseconds SHARING_RETRY{300};
inline constexpr uint32_t WAIT_MS = 1000;
inline constexpr int CONNECT_ATTEMPTS = 6;
inline constexpr int REREADS_AFTER_RESET = 3;
// A status-change wait that returns within this time without a card to read is an immediate re-poll;
// after this many in a row the loop pauses, so a layer that answers at once cannot make it spin.
inline constexpr std::chrono::milliseconds QUICK_WAIT{20};
inline constexpr int MAX_QUICK_WAITS = 20;

// Runs the loop on the calling thread against pcsc-lite until it finds `stop` set. The callback runs on
// this thread, one event at a time.
void watch(const std::atomic<bool>& stop, const Callback& callback);

// The loop against any PC/SC layer, with its pauses taken by `sleep`.
void watch_with(Pcsc& pcsc, const std::atomic<bool>& stop, const Callback& callback, const Sleep& sleep);

// Reads the card inserted in `reader` (connect, transactions, re-reads after a reset, disconnect) and logs
// the result. `event_state` is the reader's state from the wait that reported the card.
belpic::Result<belpic::ChipFiles> read_card(Pcsc& pcsc, Pcsc::Context context, const std::string& reader,
                                            uint32_t event_state, const Sleep& sleep);

}  // namespace workstation::watcher
