// Print jobs from the fake service through the real `lp` into a private cupsd's raw queues: the bytes
// that land, the answers sent back, `lp`'s own error texts and jobs handed out twice. USB printers are
// in tests/usb (they need umockdev from the program's start).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/cupsd_rig.h"
#include "support/job_taker_rig.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using support::JobTakerRig;
using workstation::printing::Route;
namespace worker = workstation::printing::worker;

const std::string PRINTED = R"({"status":"printed"})";

std::string binary(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 8));
    return s;
}

class PrintQueueJobs : public testing::Test {
protected:
    void SetUp() override {
        auto started = cups.start();
        ASSERT_TRUE(started) << started.error();
        auto added = cups.add_queue("raw1");
        ASSERT_TRUE(added) << added.error();
    }
    support::CupsdRig cups;
    support::LogCapture log;
};

TEST_F(PrintQueueJobs, AJobLandsInTheQueueByteForByteAndIsAnsweredPrinted) {
    JobTakerRig rig;
    rig.start();
    const std::string job = binary(70000, 1);
    rig.hand_out("j-1", job, std::nullopt, " raw1 ");
    EXPECT_EQ(rig.answer(1), PRINTED);
    ASSERT_TRUE(cups.wait_output("raw1", job.size())) << cups.log();
    EXPECT_EQ(cups.output("raw1"), job);
    EXPECT_EQ(rig.events(), (std::vector<worker::PrintEvent>{worker::Printed{Route::Queue}}));
    EXPECT_EQ(log.count("print job printed (Queue)"), 1u);
}

TEST_F(PrintQueueJobs, RefusedSubmissionsAnswerWithLpsOwnText) {
    ASSERT_TRUE(cups.add_queue("closed"));
    ASSERT_TRUE(cups.reject("closed"));
    JobTakerRig rig;
    rig.start();
    struct Case {
        std::string queue;
        std::size_t size;
        std::string error;
    };
    const std::vector<Case> cases{
        {"nosuch", 10, "lp: /usr/bin/lp: Error - The printer or class does not exist."},
        // lp ends without reading a payload larger than a pipe holds.
        {"nosuch", 200000, "lp: /usr/bin/lp: Error - The printer or class does not exist."},
        {"closed", 10, "lp: /usr/bin/lp: Destination \\\"closed\\\" is not accepting jobs."},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        rig.hand_out("bad-" + std::to_string(n), binary(c.size, 2), std::nullopt, c.queue);
        EXPECT_EQ(rig.answer(++n), R"({"error":")" + c.error + R"(","status":"failed"})") << c.queue << " " << c.size;
    }
    // The worker goes on: the next job prints.
    rig.hand_out("good", "after", std::nullopt, "raw1");
    EXPECT_EQ(rig.answer(++n), PRINTED);
    EXPECT_TRUE(cups.wait_output("raw1", 5));
    EXPECT_EQ(cups.output("closed"), "");
}

TEST_F(PrintQueueJobs, ABadPayloadFailsBeforeAnythingIsPrinted) {
    JobTakerRig rig;
    rig.start();
    rig.hand_out_json(R"({"id":"p","payload":"QUJD\n","device_key":null,"queue_name":"raw1"})");
    EXPECT_EQ(rig.answer(1), R"({"error":"payload: Invalid symbol 10, offset 4.","status":"failed"})");
    EXPECT_EQ(rig.events(), (std::vector<worker::PrintEvent>{worker::Failed{"payload: Invalid symbol 10, offset 4."}}));
}

TEST_F(PrintQueueJobs, AJobHandedOutTwicePrintsOnceAndIsAnsweredAlike) {
    JobTakerRig rig;
    rig.start();
    const std::string first = binary(5000, 3), last = binary(3000, 4);
    rig.hand_out("twice", first, std::nullopt, "raw1");
    EXPECT_EQ(rig.answer(1), PRINTED);
    rig.hand_out("twice", first, std::nullopt, "raw1");
    EXPECT_EQ(rig.answer(2), PRINTED);
    rig.hand_out("other", last, std::nullopt, "raw1");
    EXPECT_EQ(rig.answer(3), PRINTED);
    // The queue prints in the order handed out: once the last job is there, a second print of the first
    // would lie before it.
    ASSERT_TRUE(cups.wait_output("raw1", first.size() + last.size()));
    EXPECT_EQ(cups.output("raw1"), first + last);
    EXPECT_EQ(log.count("print job seen before: answered, not printed again"), 1u);
    EXPECT_EQ(rig.events(), (std::vector<worker::PrintEvent>{worker::Printed{Route::Queue}, worker::Printed{Route::Queue},
                                                             worker::Printed{Route::Queue}}));
}

}  // namespace
