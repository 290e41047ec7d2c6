// A card emulator put into a virtual reader of vsmartcard-vpcd: the reader listens on a TCP port and the
// card connects to it; while the connection is open the card is in the reader. Messages both ways are a
// 2-byte big-endian length and the payload; from the reader a 1-byte payload is a control code (00 power
// off, 01 power on, 02 reset, 04 send the ATR), a longer one is a command APDU answered with the response.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/expected.h"
#include "support/card_emulator.h"

namespace support {

class VirtualCard {
public:
    // Inserts `card` into the reader listening on 127.0.0.1:`port`, trying to connect until `patience`
    // has passed (the reader's driver may still be starting).
    static common::Expected<std::unique_ptr<VirtualCard>> insert(
        CardEmulator card, uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(5));
    ~VirtualCard();  // removes the card
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Closes the connection: the reader sees the card gone. Waits for the serving thread.
    void remove();
    // Command APDUs answered so far.
    size_t commands() const;

private:
    VirtualCard(CardEmulator card, int fd);
    void serve();

    CardEmulator card_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};  // written to by remove() to end the serving thread
    std::atomic<size_t> commands_{0};
    std::thread thread_;
};

}  // namespace support
