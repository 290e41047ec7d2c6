// A window's print calls that the permission gate let through, as the web-process extension notes them, to
// tell which caller a print request of WebKit's (which names none) belongs to. The extension asks before a
// call goes on to WebKit and waits for the answer, so a refused call never makes a request and an allowed
// one is noted here before WebKit can make its request. WebKit either makes the request during the call, or
// holds it until the calling document's loads end and makes it after the call has returned; a call that
// returned without a request is such a held one.
//
// The first request during a call belongs to that call. Any other is a held one of some held call, which
// cannot be told apart (all of them passed the gate): it takes the oldest. A new page in the window drops
// every note.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class PrintNotes {
public:
    // Held calls kept per page; past this, the oldest is forgotten.
    static constexpr std::size_t HELD_MAX = 64;

    void call_began(std::string frame_url) { calls_.push_back({std::move(frame_url), false}); }

    // The innermost call returned.
    void call_returned() {
        if (calls_.empty()) return;
        Call last = std::move(calls_.back());
        calls_.pop_back();
        if (last.answered) return;
        if (held_.size() == HELD_MAX) held_.pop_front();
        held_.push_back(std::move(last.frame_url));
    }

    void page_committed() {
        calls_.clear();
        held_.clear();
    }

    // The frame URL of the call a print request belongs to, which it takes; empty when it has none.
    std::string caller_of_request() {
        if (!calls_.empty() && !calls_.back().answered) {
            calls_.back().answered = true;
            return calls_.back().frame_url;
        }
        if (held_.empty()) return {};
        std::string url = std::move(held_.front());
        held_.pop_front();
        return url;
    }

private:
    struct Call {
        std::string frame_url;
        bool answered;  // a request came during it
    };
    std::vector<Call> calls_;  // under way, innermost last
    std::deque<std::string> held_;
};

}  // namespace shell
