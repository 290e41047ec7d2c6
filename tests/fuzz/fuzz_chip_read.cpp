// Fuzzes the chip read over a card channel that answers whatever the input says.
//
// The first byte picks the card:
// - even: a replayed card. The rest of the input is a list of responses, each a length byte and that many
//   bytes (0xFF: the channel fails with "card removed"). The list is answered in a loop, whatever the
//   command, so a card that chains or asks for another length for ever is reachable: the read must still end.
// - odd: the card emulator with files, answer styles and canned faulty replies taken from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/card_emulator.h"
#include "workstation/belpic.h"

namespace {

namespace belpic = workstation::belpic;
using belpic::Bytes;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    Bytes bytes(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class ReplayedCard : public belpic::Transport {
public:
    explicit ReplayedCard(Input& in) {
        while (!in.empty()) {
            const uint8_t n = in.byte();
            if (n == 0xFF)
                responses_.push_back(std::nullopt);
            else
                responses_.push_back(in.bytes(n));
        }
    }

    belpic::Result<Bytes> transmit(const Bytes& command) override {
        if (command.size() < 4) __builtin_trap();  // the reader only sends well-formed short APDUs
        if (responses_.empty()) return common::unexpected(belpic::ReadError::card_removed());
        const auto& r = responses_[next_++ % responses_.size()];
        if (!r) return common::unexpected(belpic::ReadError::card_removed());
        return *r;
    }

private:
    std::vector<std::optional<Bytes>> responses_;
    size_t next_ = 0;
};

support::CardEmulator emulated_card(Input& in) {
    std::map<belpic::Path, Bytes> files;
    for (const auto& path : belpic::FILES) {
        const uint8_t kind = in.byte();
        if (kind & 0x80) continue;  // missing file
        const size_t size = (static_cast<size_t>(kind & 0x7F) << 8 | in.byte()) % 17000;
        files[path] = Bytes(size, static_cast<uint8_t>(size));
    }
    support::CardKnobs knobs;
    const uint8_t style = in.byte();
    knobs.tail = style & 1 ? support::CardTail::ShortAnswer : support::CardTail::ExactLength;
    knobs.end = style & 2 ? support::CardEnd::EmptyOk : support::CardEnd::WrongOffset;
    knobs.chain = style & 4 ? in.byte() % 257 : 0;
    if (style & 8) knobs.select_data = in.bytes(in.byte() % 8);
    if (style & 16) knobs.endless_chain_from = in.byte() * 4;
    if (style & 32) knobs.endless_length_retry_from = in.byte() * 4;
    while (!in.empty()) {
        const size_t index = static_cast<size_t>(in.byte()) * 2;
        knobs.replies[index] = in.bytes(in.byte() % 8);
    }
    return support::CardEmulator::eid(std::move(files), std::move(knobs));
}

void check(const belpic::Result<belpic::ChipFiles>& chip) {
    if (!chip) {
        (void)chip.error().message();
        return;
    }
    // The limit is tested before every further read: nothing past it plus the data of one command,
    // a full chain of GET RESPONSEs included.
    const size_t ceiling = belpic::MAX_FILE_SIZE + (belpic::MAX_GET_RESPONSES + 1) * 65538;
    for (const Bytes* f : {&chip->identity_file, &chip->identity_signature, &chip->rrn_certificate})
        if (f->size() > ceiling) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    if (in.byte() % 2 == 0) {
        ReplayedCard card(in);
        check(belpic::read_chip(card));
    } else {
        support::CardEmulator card = emulated_card(in);
        support::EmulatorTransport channel(card);
        channel.limit = SIZE_MAX;  // a runaway read must show as a hang here, not as an error
        check(belpic::read_chip(channel));
    }
    return 0;
}
