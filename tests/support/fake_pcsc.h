// A scripted PC/SC layer for the card watcher: each call takes the next scripted answer of its kind (or a
// default), cards answer through a callback, and every call is recorded. When the scripted waits run out,
// or after a call budget, it sets the stop flag so the watcher's loop ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "workstation/watcher.h"

namespace support {

class FakePcsc : public workstation::watcher::Pcsc {
public:
    using Code = workstation::watcher::Code;
    using Bytes = workstation::watcher::Bytes;
    using ReaderState = workstation::watcher::ReaderState;
    using Protocol = workstation::watcher::Protocol;
    using Disposition = workstation::watcher::Disposition;

    struct Listing {
        Code code = 0;
        std::vector<std::string> names;
    };
    struct Wait {
        Code code = 0;
        // Event states by reader; a reader not named reports its current state unchanged.
        std::map<std::string, uint32_t> events;
    };
    // Answers one transmit: the index counts every transmit from 0.
    using CardAnswer = std::function<Code(size_t index, const Bytes& command, Bytes& response)>;

    explicit FakePcsc(std::atomic<bool>& stop) : stop_(stop) {}

    std::deque<Code> establishes;  // default: success
    std::deque<Listing> listings;  // default: `readers`
    std::vector<std::string> readers;
    std::deque<Wait> waits;        // none left: the stop flag is set and the wait times out
    std::deque<Code> connects;     // default: success (T=1)
    std::deque<Code> begins;       // default: success
    std::deque<Code> reconnects;   // default: success
    std::deque<Code> disconnects;  // default: success
    CardAnswer card;               // default: 6D00 to everything
    size_t budget = 1000;          // calls before the stop flag is set

    // Every call, in order: "establish", "release", "list", "wait", "connect <reader>", "reconnect",
    // "disconnect leave|reset", "begin", "end", "transmit".
    std::vector<std::string> calls;
    size_t count(const std::string& call) const;

    Code establish(Context& context) override;
    Code release(Context context) override;
    Code list_readers(Context context, std::vector<std::string>& names) override;
    Code get_status_change(Context context, uint32_t timeout_ms, std::vector<ReaderState>& states) override;
    Code connect(Context context, const std::string& reader, Card& card, Protocol& protocol) override;
    Code reconnect(Card card, Protocol& protocol) override;
    Code disconnect(Card card, Disposition disposition) override;
    Code begin_transaction(Card card) override;
    Code end_transaction(Card card, Disposition disposition) override;
    Code transmit(Card card, Protocol protocol, const Bytes& command, Bytes& response) override;

private:
    void note(std::string call);
    static Code next(std::deque<Code>& queue);

    std::atomic<bool>& stop_;
    Context next_context_ = 1;
    size_t transmits_ = 0;
};

}  // namespace support
