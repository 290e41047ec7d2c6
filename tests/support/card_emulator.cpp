/*
 * Plays a smart card for tests of a chip reader. The transport passes each command to the card,
 * where scripted replies and endless-answer faults come first and the normal dispatch on the
 * instruction byte second. SELECT remembers a path that READ BINARY then reads from, so a read
 * needs a successful SELECT before it. Both hand their data to one delivery step, which either
 * answers at once or holds the data back for GET RESPONSE to fetch. The transport keeps its own
 * record of exchanges, and its failures never reach the card.
 */
#include "support/card_emulator.h"

#include <algorithm>

namespace support {

namespace {

constexpr uint16_t SW_OK = 0x9000;

Bytes status(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)}; }

Bytes with_status(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

}  // namespace

const Bytes CardEmulator::EID_ATR{0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11};
const Bytes CardEmulator::OTHER_ATR{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                    0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};

CardEmulator::CardEmulator(Bytes atr, std::map<Path, Bytes> files, CardKnobs knobs)
    : files(std::move(files)), knobs(std::move(knobs)), atr_(std::move(atr)) {}

CardEmulator CardEmulator::eid(std::map<Path, Bytes> files, CardKnobs knobs) {
    return CardEmulator(EID_ATR, std::move(files), std::move(knobs));
}

CardEmulator CardEmulator::other_card() { return CardEmulator(OTHER_ATR, {}); }

// The command count is kept, so the indexes in the knobs go on counting across a reset.
void CardEmulator::reset() {
    selected_.reset();
    pending_.clear();
    pending_sw_ = 0;
}

Bytes CardEmulator::respond(const Bytes& apdu) {
    const size_t index = commands_++;
    // The order sets the precedence: a canned reply wins over an endless chain, which wins over an
    // endless length retry. None of the three touches the selected file or the held-back data, yet
    // each command is counted.
    if (auto canned = knobs.replies.find(index); canned != knobs.replies.end()) return canned->second;
    if (knobs.endless_chain_from && index >= *knobs.endless_chain_from) {
        // Every answer holds some data and promises 16 bytes more.
        if (apdu.size() >= 2 && apdu[1] == 0xC0) return with_status(Bytes(16, 0xEE), 0x6110);
        return status(0x6110);
    }
    if (knobs.endless_length_retry_from && index >= *knobs.endless_length_retry_from && apdu.size() >= 2 &&
        apdu[1] == 0xB0)
        return status(0x6C10);
    return answer(apdu);
}

Bytes CardEmulator::answer(const Bytes& apdu) {
    if (apdu.size() < 4) return status(0x6700);
    // A command refused here or above as too short leaves held-back data in place, because the
    // clearing comes after both checks.
    if (apdu[0] != 0x00) return status(0x6E00);
    // Any command but GET RESPONSE drops a response that was still held back.
    if (apdu[1] != 0xC0) pending_.clear();
    switch (apdu[1]) {
        case 0xA4:
            return select(apdu);
        case 0xB0:
            return read_binary(apdu);
        case 0xC0:
            return get_response(apdu);
        default:
            return status(0x6D00);
    }
}

Bytes CardEmulator::select(const Bytes& apdu) {
    if (apdu[2] != 0x08) return status(0x6A86);
    if (apdu.size() < 5 || apdu[4] != 4 || apdu.size() < 9) return status(0x6700);
    const Path path{apdu[5], apdu[6], apdu[7], apdu[8]};
    // The old selection goes before the lookup, so a SELECT that finds no file leaves none
    // selected. One refused above for its form keeps the previous file.
    selected_.reset();
    // Looked up before the files, so a path the card does hold can still be made to refuse.
    if (auto forced = knobs.select_status.find(path); forced != knobs.select_status.end())
        return status(forced->second);
    if (!files.contains(path)) return status(0x6A82);
    selected_ = path;
    return deliver(knobs.select_data, SW_OK);
}

Bytes CardEmulator::read_binary(const Bytes& apdu) {
    if (apdu.size() != 5) return status(0x6700);
    if (!selected_) return status(0x6986);
    if (apdu[2] & 0x80) return status(0x6981);
    // Only a path found in the files is ever selected, so this lookup succeeds unless a test
    // erases that entry afterwards; at() would then throw.
    const Bytes& file = files.at(*selected_);
    // P1 is the high byte and its top bit was refused above, so offsets end at 0x7FFF.
    const size_t offset = static_cast<size_t>(apdu[2]) << 8 | apdu[3];
    const size_t wanted = apdu[4] == 0 ? 256 : apdu[4];
    if (offset > file.size()) return status(0x6B00);
    const size_t left = file.size() - offset;
    if (left == 0) return knobs.end == CardEnd::WrongOffset ? status(0x6B00) : status(SW_OK);
    // Here left is under 256 and fits the low byte. With a 300-byte file, offset 256 and Le 0, 44
    // bytes are left and the answer is 6C2C; asking again with Le 44 gets them with 9000.
    if (left < wanted && knobs.tail == CardTail::ExactLength) return status(static_cast<uint16_t>(0x6C00 | left));
    const size_t n = std::min(left, wanted);
    return deliver(Bytes(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + n)),
                   SW_OK);
}

Bytes CardEmulator::get_response(const Bytes& apdu) {
    if (pending_.empty()) return status(0x6985);
    // Le alone decides how much is handed out; the chain knob only sets what the status word
    // announces.
    const size_t wanted = apdu.size() >= 5 && apdu[4] != 0 ? apdu[4] : 256;
    const size_t n = std::min(wanted, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    if (pending_.empty()) return with_status(std::move(out), pending_sw_);
    // A full 256 is announced as 00. With chain 100, a 250-byte answer starts as 6164; reads of
    // the announced size then give 100 bytes with 6164, 100 with 6132 and the last 50 with the
    // saved status.
    return with_status(std::move(out), static_cast<uint16_t>(0x6100 | (std::min(pending_.size(), knobs.chain) & 0xFF)));
}

Bytes CardEmulator::deliver(Bytes data, uint16_t sw) {
    // Empty data is never held back, since GET RESPONSE takes an empty buffer to mean that nothing
    // is waiting.
    if (knobs.chain == 0 || data.empty()) return with_status(std::move(data), sw);
    // Held back: the reader learns how much is waiting and fetches it with GET RESPONSE.
    pending_ = std::move(data);
    pending_sw_ = sw;
    return status(static_cast<uint16_t>(0x6100 | (std::min(pending_.size(), knobs.chain) & 0xFF)));
}

workstation::belpic::Result<Bytes> EmulatorTransport::transmit(const Bytes& command) {
    using workstation::belpic::ReadError;
    const size_t index = transcript_.size();
    // Not recorded, so the transcript stays at the limit and later transmits fail too, unless the
    // limit is raised.
    if (index >= limit) return common::unexpected(ReadError::reader("emulator: command limit reached"));
    if (fail_from_ && index >= *fail_from_) {
        // The card never sees this command, so its own count stays behind the transcript's from
        // here on.
        transcript_.push_back({command, {}});
        return common::unexpected(failure_);
    }
    Bytes response = card_.respond(command);
    transcript_.push_back({command, response});
    return response;
}

void EmulatorTransport::fail_from(size_t index, workstation::belpic::ReadError error) {
    fail_from_ = index;
    failure_ = std::move(error);
}

// Includes the commands that failed in the channel, but not those refused at the limit.
std::vector<Bytes> EmulatorTransport::commands() const {
    std::vector<Bytes> out;
    out.reserve(transcript_.size());
    for (const auto& e : transcript_) out.push_back(e.command);
    return out;
}

}  // namespace support
