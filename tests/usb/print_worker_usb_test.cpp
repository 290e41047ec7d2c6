// Print jobs for USB printers on the emulated bus (emulated_bus.h), through the real libusb: the bytes
// written, the answer, and the fall-back to a private cupsd's queue when the printer cannot be used.
#include <gtest/gtest.h>

#include "emulated_bus.h"
#include "support/cupsd_rig.h"
#include "support/job_taker_rig.h"
#include "support/log_capture.h"

namespace {

using namespace usb_rig;
using support::JobTakerRig;
using workstation::printing::Route;
namespace worker = workstation::printing::worker;

const std::string PRINTED = R"({"status":"printed"})";
const std::string KEY = "usb:04b8:0e15:X9";  // plain_printer()'s vendor, product and serial

std::string job_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 7);
    return s;
}

class UsbJobs : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(umockdev_in_mock_environment()) << "run this program under umockdev-wrapper"; }
    EmulatedBus bus;
    support::LogCapture log;
};

TEST_F(UsbJobs, AJobForAnAttachedPrinterIsWrittenToIt) {
    const Device printer = plain_printer();
    bus.add(printer);
    JobTakerRig rig;
    rig.start();
    const std::string job = job_bytes(10000);
    rig.hand_out("u-1", job, KEY, std::nullopt);
    EXPECT_EQ(rig.answer(1), PRINTED);
    EXPECT_EQ(bus.seen(printer).bytes, job);
    EXPECT_EQ(rig.events(), (std::vector<worker::PrintEvent>{worker::Printed{Route::Usb}}));
    EXPECT_EQ(log.count("print job printed (Usb)"), 1u);

    // A key that no attached printer has, and no queue.
    rig.hand_out("u-2", job, "usb:04b8:0e15:Y1", std::nullopt);
    EXPECT_EQ(rig.answer(2), R"({"error":"printer not connected","status":"failed"})");
    EXPECT_EQ(bus.seen(printer).bytes, job);
}

TEST_F(UsbJobs, AFailedUsbPrintFallsBackToTheQueue) {
    support::CupsdRig cups;
    auto started = cups.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(cups.add_queue("raw1"));
    Device busy = plain_printer();
    busy.claim_errno = EBUSY;
    bus.add(busy);
    JobTakerRig rig;
    rig.start();

    const std::string job = job_bytes(6000);
    rig.hand_out("f-1", job, KEY, "raw1");
    EXPECT_EQ(rig.answer(1), PRINTED);
    ASSERT_TRUE(cups.wait_output("raw1", job.size())) << cups.log();
    EXPECT_EQ(cups.output("raw1"), job);
    EXPECT_EQ(log.count("direct USB print failed (access denied: Resource busy); trying the queue"), 1u);

    // Both fail: one text, the USB error first.
    rig.hand_out("f-2", job, KEY, "nosuch");
    EXPECT_EQ(rig.answer(2), R"({"error":"access denied: Resource busy; queue: lp: /usr/bin/lp: Error - The printer or class )"
                             R"(does not exist.","status":"failed"})");
    EXPECT_EQ(rig.events(), (std::vector<worker::PrintEvent>{
                                worker::Printed{Route::Queue},
                                worker::Failed{"access denied: Resource busy; queue: lp: /usr/bin/lp: Error - The printer or "
                                               "class does not exist."}}));
    EXPECT_TRUE(bus.seen(busy).bytes.empty());
}

}  // namespace
