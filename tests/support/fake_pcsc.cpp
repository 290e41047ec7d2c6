/*
 * Answers the watcher's PC/SC calls from queues that a test fills beforehand. Each call first goes
 * through note(), which records it and enforces the call budget, then takes the front of its queue
 * or a default when that is empty. The stop flag belongs to the test and is only ever set here, so
 * the loop under test must look at it to end.
 */
#include "support/fake_pcsc.h"

#include <algorithm>

namespace support {

// Matches whole strings, so a connect is found only with its reader's name.
size_t FakePcsc::count(const std::string& call) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), call)); }

void FakePcsc::note(std::string call) {
    calls.push_back(std::move(call));
    // The call that reaches the budget still gets its answer.
    if (calls.size() >= budget) stop_.store(true);
}

FakePcsc::Code FakePcsc::next(std::deque<Code>& queue) {
    if (queue.empty()) return 0;
    const Code code = queue.front();
    queue.pop_front();
    return code;
}

FakePcsc::Code FakePcsc::establish(Context& context) {
    note("establish");
    // A number is used up even when the scripted code is a failure.
    context = next_context_++;
    return next(establishes);
}

FakePcsc::Code FakePcsc::release(Context) {
    note("release");
    return 0;
}

FakePcsc::Code FakePcsc::list_readers(Context, std::vector<std::string>& names) {
    note("list");
    Listing listing{0, readers};
    if (!listings.empty()) {
        listing = listings.front();
        listings.pop_front();
    }
    // A failing listing hands out no names, even if the script gave some.
    names = listing.code == 0 ? listing.names : std::vector<std::string>{};
    return listing.code;
}

FakePcsc::Code FakePcsc::get_status_change(Context, uint32_t, std::vector<ReaderState>& states) {
    note("wait");
    if (waits.empty()) {
        stop_.store(true);
        return workstation::watcher::SCARD_E_TIMEOUT;
    }
    const Wait wait = waits.front();
    waits.pop_front();
    // A failed wait leaves the states untouched.
    if (wait.code == 0)
        for (ReaderState& s : states) {
            auto it = wait.events.find(s.name);
            s.event = it != wait.events.end() ? it->second : s.current;
        }
    return wait.code;
}

FakePcsc::Code FakePcsc::connect(Context, const std::string& reader, Card& card, Protocol& protocol) {
    note("connect " + reader);
    card = 42;
    protocol = Protocol::T1;
    return next(connects);
}

FakePcsc::Code FakePcsc::reconnect(Card, Protocol& protocol) {
    note("reconnect");
    protocol = Protocol::T1;
    return next(reconnects);
}

FakePcsc::Code FakePcsc::disconnect(Card, Disposition disposition) {
    note(disposition == Disposition::Leave ? "disconnect leave" : "disconnect reset");
    return next(disconnects);
}

FakePcsc::Code FakePcsc::begin_transaction(Card) {
    note("begin");
    return next(begins);
}

FakePcsc::Code FakePcsc::end_transaction(Card, Disposition) {
    note("end");
    return 0;
}

FakePcsc::Code FakePcsc::transmit(Card, Protocol, const Bytes& command, Bytes& response) {
    note("transmit");
    // Counts also the transmits answered by the default below.
    const size_t index = transmits_++;
    // The handle parameter is unnamed, so `card` is the callback member here.
    if (!card) {
        response = {0x6D, 0x00};
        return 0;
    }
    return card(index, command, response);
}

}  // namespace support
