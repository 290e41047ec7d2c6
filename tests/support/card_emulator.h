// A smart card in memory: the answers of a Belgian eID (or of another card) to SELECT by path, READ BINARY
// and GET RESPONSE, with knobs for the ways real cards differ and for faults. The card logic only maps a
// command APDU to a response APDU; EmulatorTransport lends it to the chip reader directly, and a socket
// adapter can put the same card behind a virtual reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "workstation/belpic.h"

namespace support {

using Bytes = std::vector<uint8_t>;
using workstation::belpic::Path;

// How a read that reaches past the end of the file is answered.
enum class CardTail {
    ExactLength,  // 6Cxx: "ask again for exactly xx bytes"
    ShortAnswer,  // the bytes that are left, with 9000
};
// How a read at exactly the end of the file is answered.
enum class CardEnd {
    WrongOffset,  // 6B00
    EmptyOk,      // 9000 without data
};

struct CardKnobs {
    CardTail tail = CardTail::ExactLength;
    CardEnd end = CardEnd::WrongOffset;
    // 0: data comes in the answer itself. n: the answer is 61xx and GET RESPONSE hands out n bytes at a time.
    size_t chain = 0;
    // Data that a successful SELECT answers with (none on a real eID, which is asked for no FCI).
    Bytes select_data;
    // SELECT of these paths answers this status word instead of selecting.
    std::map<Path, uint16_t> select_status;
    // The command with this index (from 0, counting every command) gets exactly this reply.
    std::map<size_t, Bytes> replies;
    // From this command on, every answer announces more data (61 10) for ever.
    std::optional<size_t> endless_chain_from;
    // From this command on, every READ BINARY answers 6C 10, whatever Le it carries.
    std::optional<size_t> endless_length_retry_from;
};

class CardEmulator {
public:
    static const Bytes EID_ATR;
    static const Bytes OTHER_ATR;

    CardEmulator(Bytes atr, std::map<Path, Bytes> files, CardKnobs knobs = {});
    // A Belgian eID holding these files.
    static CardEmulator eid(std::map<Path, Bytes> files, CardKnobs knobs = {});
    // A card that has none of the eID's files (SELECT answers 6A82).
    static CardEmulator other_card();

    Bytes respond(const Bytes& apdu);
    const Bytes& atr() const { return atr_; }
    // Forgets the selected file and any response held back (a card reset or power cycle).
    void reset();
    size_t commands() const { return commands_; }

    std::map<Path, Bytes> files;
    CardKnobs knobs;

private:
    Bytes answer(const Bytes& apdu);
    Bytes select(const Bytes& apdu);
    Bytes read_binary(const Bytes& apdu);
    Bytes get_response(const Bytes& apdu);
    Bytes deliver(Bytes data, uint16_t sw);

    Bytes atr_;
    std::optional<Path> selected_;
    Bytes pending_;
    uint16_t pending_sw_ = 0;
    size_t commands_ = 0;
};

// The card as the chip reader's channel, recording every exchange.
class EmulatorTransport : public workstation::belpic::Transport {
public:
    struct Exchange {
        Bytes command;
        Bytes response;  // empty when the channel failed
    };

    explicit EmulatorTransport(CardEmulator& card) : card_(card) {}

    workstation::belpic::Result<Bytes> transmit(const Bytes& command) override;

    // From the transmit with this index on (from 0), every transmit fails with this error (a card pulled
    // out stays out).
    void fail_from(size_t index, workstation::belpic::ReadError error);
    const std::vector<Exchange>& transcript() const { return transcript_; }
    // The commands sent, in order.
    std::vector<Bytes> commands() const;

    // A reader that never stops sending ends here with a Reader error instead of hanging the test.
    size_t limit = 100000;

private:
    CardEmulator& card_;
    std::vector<Exchange> transcript_;
    std::optional<size_t> fail_from_;
    workstation::belpic::ReadError failure_;
};

}  // namespace support
