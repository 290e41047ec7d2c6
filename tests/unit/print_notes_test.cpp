// Which noted call a print request is taken as, from the calls the web-process extension noted in the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/print_notes.h"

namespace {

constexpr char PAGE[] = "https://site.example/page";
constexpr char FRAME[] = "https://site.example/frame";

// One step: a call begins in the frame ("begin"), the innermost call returns ("returned"), a new page commits
// ("commit"), or a request comes, taken as the call of `url` ("request"; empty: none).
struct Step {
    std::string what;
    std::string url;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(PrintNotes, EachRequestTakesTheCallItCanOnlyBelongTo) {
    const Step begin_page{"begin", PAGE}, begin_frame{"begin", FRAME}, returned{"returned", ""}, commit{"commit", ""};
    auto request = [](std::string as) { return Step{"request", std::move(as)}; };
    const std::vector<Case> cases = {
        {"made during the call", {begin_page, request(PAGE), returned}},
        {"no call noted", {request("")}},
        {"a second during one call", {begin_page, request(PAGE), request(""), returned}},
        {"after a call that was answered", {begin_page, request(PAGE), returned, request("")}},
        {"held, taken once", {begin_page, returned, request(PAGE), request("")}},
        {"two held, the oldest first", {begin_page, returned, begin_frame, returned, request(PAGE), request(FRAME)}},
        // A held request that comes during another call is taken as that call's; the call's own request
        // then takes the held one.
        {"a held call and a call under way", {begin_page, returned, begin_frame, request(FRAME), request(PAGE)}},
        {"a nested call's request",
         {begin_page, request(PAGE), begin_frame, request(FRAME), returned, request(""), returned}},
        {"a new page drops held calls",
         {begin_frame, returned, commit, request(""), begin_page, returned, request(PAGE)}},
        {"a new page drops calls under way", {begin_page, commit, request(""), returned, request("")}},
        {"a return with no call", {returned, request("")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell::PrintNotes notes;
        for (const auto& step : c.steps) {
            if (step.what == "begin") notes.call_began(step.url);
            else if (step.what == "returned") notes.call_returned();
            else if (step.what == "commit") notes.page_committed();
            else EXPECT_EQ(notes.caller_of_request(), step.url);
        }
    }
}

TEST(PrintNotes, PastTheBoundOfHeldCallsTheOldestIsForgotten) {
    shell::PrintNotes notes;
    for (std::size_t i = 0; i <= shell::PrintNotes::HELD_MAX; ++i) {
        notes.call_began(std::to_string(i));
        notes.call_returned();
    }
    for (std::size_t i = 1; i <= shell::PrintNotes::HELD_MAX; ++i)
        EXPECT_EQ(notes.caller_of_request(), std::to_string(i));
    EXPECT_EQ(notes.caller_of_request(), "");
}

}  // namespace
