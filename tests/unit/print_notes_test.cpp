// Which caller a print request is judged as, from the calls the web-process extension noted in the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/print_notes.h"

namespace {

constexpr char SITE[] = "https://site.example/page";
constexpr char FRAME[] = "data:text/html,frame";

// One step: a call begins in the frame ("begin"), the innermost call returns ("returned"), a new page commits
// ("commit"), or a request comes, judged as `url` ("request").
struct Step {
    std::string what;
    std::string url;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(PrintNotes, EachRequestIsJudgedAsTheCallItCanOnlyBelongTo) {
    const Step begin_site{"begin", SITE}, begin_frame{"begin", FRAME}, returned{"returned", ""}, commit{"commit", ""};
    auto request = [](std::string as) { return Step{"request", std::move(as)}; };
    const std::vector<Case> cases = {
        {"made during the call", {begin_site, request(SITE), returned}},
        {"a frame's, during its call", {begin_frame, request(FRAME), returned}},
        {"no call noted", {request("")}},
        {"a second during one call", {begin_site, request(SITE), request(""), returned}},
        {"after a call that was answered", {begin_site, request(SITE), returned, request("")}},
        {"held, of the site", {begin_site, returned, request(SITE), request("")}},
        {"held, of a frame", {begin_frame, returned, request(FRAME)}},
        // A held call of a frame: no held request passes, as none can be told from the frame's.
        {"held of both", {begin_site, returned, begin_frame, returned, request(FRAME), request(FRAME)}},
        // A frame's call during which a site's held request comes: judged as the frame's call, and the
        // frame's own request then has no caller.
        {"held site call, a frame's call under way", {begin_site, returned, begin_frame, request(FRAME), request("")}},
        {"a nested call's request",
         {begin_site, request(SITE), begin_frame, request(FRAME), returned, request(""), returned}},
        {"a new page drops held calls", {begin_frame, returned, commit, begin_site, returned, request(SITE)}},
        {"a new page drops calls under way", {begin_site, commit, request(""), returned, request("")}},
        {"a return with no call", {returned, request("")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell::PrintNotes notes;
        for (const auto& step : c.steps) {
            if (step.what == "begin") notes.call_began(step.url);
            else if (step.what == "returned") notes.call_returned();
            else if (step.what == "commit") notes.page_committed();
            else EXPECT_EQ(notes.caller_of_request([](const std::string& url) { return url == SITE; }), step.url);
        }
    }
}

TEST(PrintNotes, PastTheBoundOfHeldCallsNoHeldRequestPassesUntilTheNextPage) {
    shell::PrintNotes notes;
    for (std::size_t i = 0; i <= shell::PrintNotes::HELD_MAX; ++i) {
        notes.call_began(SITE);
        notes.call_returned();
    }
    const auto site_may_print = [](const std::string& url) { return url == SITE; };
    EXPECT_EQ(notes.caller_of_request(site_may_print), "");
    notes.page_committed();
    notes.call_began(SITE);
    notes.call_returned();
    EXPECT_EQ(notes.caller_of_request(site_may_print), SITE);
}

}  // namespace
