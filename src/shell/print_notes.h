// A window's print calls as the web-process extension notes them, to tell which frame a print request of
// WebKit's (which names none) comes from. A call is noted as it begins, with its frame's URL, and again as it
// returns. WebKit either makes its request during the call, or holds it until the calling document's loads
// end and makes it after the call has returned; a call that returned without a request is such a held one.
//
// A request during a call belongs to that call, and only the first one does. A request outside any call is
// a held one of some held call, which cannot be told apart: it counts as every held call's, so it passes only
// if each of them would. A new page in the window drops every note.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class PrintNotes {
public:
    // Held calls kept per page; past this, no held request passes until the next page.
    static constexpr std::size_t HELD_MAX = 64;

    void call_began(std::string frame_url) { calls_.push_back({std::move(frame_url), false}); }

    // The innermost call returned.
    void call_returned() {
        if (calls_.empty()) return;
        Call last = std::move(calls_.back());
        calls_.pop_back();
        if (last.answered) return;
        if (held_.size() < HELD_MAX) held_.push_back(std::move(last.frame_url));
        else overflowed_ = true;
    }

    void page_committed() {
        calls_.clear();
        held_.clear();
        overflowed_ = false;
    }

    // The frame URL a print request is to be judged as, given whether a frame URL may print; empty when the
    // request has no caller. A held request that passes takes one held call with it.
    std::string caller_of_request(const std::function<bool(const std::string&)>& may_print) {
        if (!calls_.empty()) {
            Call& current = calls_.back();
            if (std::exchange(current.answered, true)) return {};
            return current.frame_url;
        }
        if (held_.empty() || overflowed_) return {};
        for (const auto& url : held_)
            if (!may_print(url)) return url;
        std::string url = std::move(held_.front());
        held_.erase(held_.begin());
        return url;
    }

private:
    struct Call {
        std::string frame_url;
        bool answered;  // a request came during it
    };
    std::vector<Call> calls_;  // under way, innermost last
    std::vector<std::string> held_;
    bool overflowed_ = false;
};

}  // namespace shell
