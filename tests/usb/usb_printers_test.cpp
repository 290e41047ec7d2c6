// USB printers on an emulated bus (emulated_bus.h): listing, device identifiers and raw writes.
#include <gtest/gtest.h>

#include "emulated_bus.h"
#include "workstation/printing/usb_linux.h"

namespace {

using namespace usb_rig;
namespace usb = workstation::printing::usb_linux;
using workstation::printing::PrintError;
using workstation::printing::UsbPrinter;

// Each test plugs emulated devices into its own bus, lists them or writes to them through
// usb_linux, then checks with bus.seen() what reached the device. That second look is what proves
// claims such as "nothing was opened" or "nothing was sent", which a return value alone can't
// show.
class UsbPrinters : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so without the wrapper no test goes on
    // to its own checks.
    void SetUp() override {
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run this program under umockdev-wrapper";
    }
    EmulatedBus bus;

    // Four devices, three of them printers: the plain one at port 1-1, the composite one at 1-2
    // and the stalling one at 1-4. The device at 1-3 must stay out of every listing.
    void add_mixed_bus() {
        for (const auto& d : {plain_printer(), composite_printer(), not_a_printer(), stalling_printer()}) bus.add(d);
    }

    // For tests with exactly one printer on the bus; `ids` decides whether the listing also asks
    // for device IDs. The checks are EXPECT because ASSERT can't be used in a function that
    // returns a value, so an empty listing yields a blank UsbPrinter and the test runs on.
    UsbPrinter only(bool ids) {
        auto printers = usb::list(ids);
        EXPECT_TRUE(printers) << printers.error();
        EXPECT_EQ(printers->size(), 1u);
        return printers->empty() ? UsbPrinter{} : printers->front();
    }
};

// The listing keeps libusb's order; the tests look printers up by where they are plugged in.
std::map<std::string, UsbPrinter> by_port(const std::vector<UsbPrinter>& printers) {
    std::map<std::string, UsbPrinter> out;
    for (const auto& p : printers) {
        for (const char* port : {"1-1", "1-2", "1-3", "1-4"}) {
            if (p.location == usb::location_of(port)) out[port] = p;
        }
    }
    // The map also comes out smaller than the list when two printers share a location, since the
    // later one overwrites the earlier.
    EXPECT_EQ(out.size(), printers.size()) << "a printer at an unknown location";
    return out;
}

TEST_F(UsbPrinters, BusStateFollowsPlugsRemovalsAndReplugs) {
    // The state is only compared, never parsed: equal strings mean the same devices on the bus.
    const std::string empty = usb::bus_state();
    Device printer = plain_printer();
    bus.add(printer);
    const std::string plugged = usb::bus_state();
    EXPECT_NE(plugged, empty);
    EXPECT_EQ(usb::bus_state(), plugged);  // nothing changed, nothing differs
    bus.remove(printer);
    EXPECT_EQ(usb::bus_state(), empty);
    // Plugged in again at the same place: the kernel gives it another device number.
    printer.devnum += 1;
    // Port, vendor, product and serial are as before, so the device number alone has to make the
    // state differ.
    bus.add(printer);
    const std::string again = usb::bus_state();
    EXPECT_NE(again, plugged);
    EXPECT_NE(again, empty);
}

TEST_F(UsbPrinters, ListsPrinterInterfacesWithSysfsNamesAndOpensNothing) {
    add_mixed_bus();

    auto printers = usb::list(false);
    ASSERT_TRUE(printers) << printers.error();
    ASSERT_EQ(printers->size(), 3u);
    auto at = by_port(*printers);
    // Checked with count() because operator[] would insert a blank printer for the missing port.
    ASSERT_EQ(at.count("1-3"), 0u);
    const UsbPrinter& plain = at["1-1"];
    EXPECT_EQ(plain.key, "usb:04b8:0e15:X9");
    EXPECT_EQ(plain.manufacturer, "Exa");
    EXPECT_EQ(plain.product, "P1");
    EXPECT_EQ(plain.serial, "X9");
    EXPECT_EQ(plain.vendor_id, 0x04B8);
    EXPECT_EQ(plain.product_id, 0x0E15);
    EXPECT_EQ(plain.device_id, std::nullopt);
    EXPECT_EQ(plain.label(), "Exa P1");
    // Without a serial the key is just vendor and product, so two such printers of one model would
    // share it.
    EXPECT_EQ(at["1-2"].key, "usb:1234:5678");
    EXPECT_EQ(at["1-2"].serial, std::nullopt);
    EXPECT_EQ(at["1-2"].label(), "Maker Combo");
    EXPECT_EQ(at["1-4"].key, "usb:03f0:0517");
    EXPECT_EQ(workstation::printing::labels(*printers).size(), 3u);
    EXPECT_EQ(workstation::printing::locations(*printers)[0], printers->front().location);
    for (const auto& d : {plain_printer(), composite_printer(), not_a_printer(), stalling_printer()}) {
        EXPECT_EQ(bus.seen(d).opens, 0) << d.port_path;
    }
}

TEST_F(UsbPrinters, ReadsDeviceIdsFromThePrinterInterface) {
    add_mixed_bus();

    auto printers = usb::list(true);
    ASSERT_TRUE(printers) << printers.error();
    ASSERT_EQ(printers->size(), 3u);
    auto at = by_port(*printers);

    // With the device ID read, the label follows its model field: "EXA P1" here, where the USB
    // strings alone gave "Exa P1".
    EXPECT_EQ(at["1-1"].device_id, "MFG:Exa Print;MDL:EXA P1;SN:77;");
    EXPECT_EQ(at["1-1"].key, "usb:04b8:0e15:X9");  // the USB serial comes first
    EXPECT_EQ(at["1-1"].label(), "EXA P1");
    // wIndex carries the interface number in its high byte and the alternate setting in its low
    // byte, so interface 0 gives 0x0000.
    EXPECT_EQ(bus.seen(plain_printer()).device_id_requests, std::vector<std::uint16_t>{0x0000});
    EXPECT_EQ(bus.seen(plain_printer()).device_id_lengths, std::vector<std::uint16_t>{1024});
    EXPECT_EQ(bus.seen(plain_printer()).opens, 1);
    EXPECT_EQ(bus.seen(plain_printer()).claims, 0);  // GET_DEVICE_ID needs no claim

    // The composite device's printer is interface 1: wIndex 0x0100; its key takes SERN.
    EXPECT_EQ(at["1-2"].device_id, "MANUFACTURER:Maker;MODEL:Combo 2;SERN:C-1;");
    EXPECT_EQ(at["1-2"].key, "usb:1234:5678:C-1");
    EXPECT_EQ(at["1-2"].label(), "Maker Combo 2");
    EXPECT_EQ(bus.seen(composite_printer()).device_id_requests, std::vector<std::uint16_t>{0x0100});

    // A stalled GET_DEVICE_ID leaves the printer listed on its USB strings.
    EXPECT_EQ(at["1-4"].device_id, std::nullopt);
    EXPECT_EQ(at["1-4"].key, "usb:03f0:0517");
    EXPECT_EQ(at["1-4"].label(), "HQ Laser");
    // One request only: a stall is not retried.
    EXPECT_EQ(bus.seen(stalling_printer()).device_id_requests.size(), 1u);

    EXPECT_TRUE(bus.seen(not_a_printer()).device_id_requests.empty());
    EXPECT_EQ(bus.seen(not_a_printer()).opens, 0);
}

TEST_F(UsbPrinters, WritesWholeTransfersOneAtATimeWithTheZeroLengthEnd) {
    bus.add(plain_printer());
    auto printer = only(false);

    std::string job(10000, '\0');
    // The pattern runs through all 256 byte values, zeros included, so a write that treated the
    // job as text would show up.
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
    auto ok = usb::write(printer, std::span(reinterpret_cast<const unsigned char*>(job.data()), job.size()));
    ASSERT_TRUE(ok) << ok.error().text();
    Seen seen = bus.seen(plain_printer());
    // 10000 = 4096 + 4096 + 1808. The last transfer is 3 full packets of 512 and one of 272; that
    // short packet already marks the end, so no zero-length transfer follows.
    EXPECT_EQ(seen.bulk_lengths, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(seen.bulk_endpoints, (std::vector<std::uint8_t>{0x01, 0x01, 0x01}));
    EXPECT_EQ(seen.bytes, job);
    EXPECT_EQ(seen.claims, 1);

    // 8192 bytes on a 512-byte endpoint end with a zero-length transfer; so does an empty job.
    std::string full(8192, 'x');
    ASSERT_TRUE(usb::write(printer, std::span(reinterpret_cast<const unsigned char*>(full.data()), full.size())));
    ASSERT_TRUE(usb::write(printer, {}));
    seen = bus.seen(plain_printer());
    // The record adds up over all three writes: the first job's three transfers, then 4096, 4096
    // and 0 for the 8192 bytes (16 full packets), then a lone 0 for the empty job.
    EXPECT_EQ(seen.bulk_lengths, (std::vector<std::size_t>{4096, 4096, 1808, 4096, 4096, 0, 0}));
    EXPECT_EQ(seen.bytes, job + full);
}

TEST_F(UsbPrinters, WritesToTheCompositeDevicesPrinterInterface) {
    bus.add(composite_printer());
    // Listed with device IDs, so the key holds the serial C-1 that the USB strings lack; the write
    // must still find the device.
    auto printer = only(true);
    // 1024 is a multiple of every bulk packet size USB allows, so the zero-length end is due
    // whatever the endpoint's size.
    std::string job(1024, 'p');
    ASSERT_TRUE(usb::write(printer, std::span(reinterpret_cast<const unsigned char*>(job.data()), job.size())));
    Seen seen = bus.seen(composite_printer());
    EXPECT_EQ(seen.bulk_lengths, (std::vector<std::size_t>{1024, 0}));
    EXPECT_EQ(seen.bulk_endpoints, (std::vector<std::uint8_t>{0x02, 0x02}));
    EXPECT_EQ(seen.bytes, job);
}

TEST_F(UsbPrinters, RefusedClaimIsAccessDenied) {
    Device busy = plain_printer();
    busy.claim_errno = EBUSY;
    bus.add(busy);
    auto result = usb::write(only(false), std::span<const unsigned char>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PrintError::Kind::AccessDenied);
    EXPECT_EQ(result.error().text(), "access denied: Resource busy");
    // Even an empty job would send a zero-length transfer, so an empty list shows that the write
    // stopped at the claim.
    EXPECT_TRUE(bus.seen(busy).bulk_lengths.empty());
}

TEST_F(UsbPrinters, VanishedOrReplacedPrinterIsNotConnected) {
    Device printer = plain_printer();
    bus.add(printer);
    // Kept across the changes on the bus below, as a caller would hold a listing that has gone
    // stale.
    UsbPrinter listed = only(false);
    bus.remove(printer);
    auto gone = usb::write(listed, std::span<const unsigned char>());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "printer not connected");

    // Another device at the same place (same port, another serial) never gets the job.
    Device other = plain_printer();
    other.devnum = 9;
    other.serial = "Y1";
    bus.add(other);
    auto replaced = usb::write(listed, std::span<const unsigned char>());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), PrintError::not_connected());
    // The mismatch is found before the device is opened, so the other printer isn't touched at
    // all.
    EXPECT_EQ(bus.seen(other).opens, 0);
}

TEST_F(UsbPrinters, TransferFailuresHaveTheirTexts) {
    struct Case {
        int status;
        bool hangs;
        std::string text;
    };
    const std::vector<Case> cases = {
        {-ENODEV, false, "device disconnected"},
        {-EPIPE, false, "endpoint stalled"},
        {-EPROTO, false, "hardware fault or protocol violation"},
        {0, true, "write timeout"},
    };
    int devnum = 10;
    for (const auto& c : cases) {
        // A bus for each case, gone at the end of the pass, so the listing below finds just this
        // case's printer.
        EmulatedBus own;
        Device d = plain_printer();
        d.devnum = devnum++;
        d.bulk_status = c.status;
        d.bulk_hangs = c.hangs;
        d.bulk_fail_after = 1;  // the first transfer goes through, the second fails
        own.add(d);
        auto printers = usb::list(false);
        ASSERT_TRUE(printers && printers->size() == 1u);
        std::string job(6000, 'j');
        // The short timeout matters for the case that hangs: it bounds the wait to 300 ms.
        auto result = usb::write(printers->front(),
                                 std::span(reinterpret_cast<const unsigned char*>(job.data()), job.size()),
                                 std::chrono::milliseconds(300));
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), PrintError::other(c.text));
        Seen seen = own.seen(d);
        // Lengths are recorded as submitted, the failed transfer included (6000 - 4096 = 1904),
        // while `bytes` holds only what the printer took.
        EXPECT_EQ(seen.bulk_lengths, (std::vector<std::size_t>{4096, 1904})) << c.text;  // nothing after the failure
        EXPECT_EQ(seen.bytes, job.substr(0, 4096)) << c.text;
    }
}

TEST_F(UsbPrinters, ATransferThatCompletesShortIsAFaultNotAPrint) {
    Device d = plain_printer();
    // The second transfer is given 1904 bytes and takes 1804. Counting that as success would lose
    // the end of the job unnoticed.
    d.bulk_short_by = 100;
    d.bulk_fail_after = 1;  // the first transfer is whole, the second takes 100 bytes less than it was given
    bus.add(d);
    std::string job(6000, 's');
    auto result = usb::write(only(false), std::span(reinterpret_cast<const unsigned char*>(job.data()), job.size()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PrintError::other("hardware fault or protocol violation"));
    EXPECT_EQ(bus.seen(d).bulk_lengths, (std::vector<std::size_t>{4096, 1904}));  // no zero-length end after it
}

TEST_F(UsbPrinters, PrinterWithoutBulkOutEndpoint) {
    Device d = plain_printer();
    // The only endpoint is 0x81, whose top bit means IN. The interface is still listed as a
    // printer; the lack shows only when writing.
    d.interfaces = {{0, 7, 1, {{0x81, 512}}}};
    bus.add(d);
    auto result = usb::write(only(false), std::span<const unsigned char>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "the printer has no bulk OUT endpoint");
}

TEST_F(UsbPrinters, WritesToTheBulkOutEndpointOfTheCurrentAlternateSetting) {
    Device d = plain_printer();
    // Setting 0 has no OUT endpoint and setting 1 lists its IN endpoint first, so the write must
    // go by the current setting and by direction, not by position.
    d.interfaces = {{0, 7, 1, {{0x81, 512}}, 0}, {0, 7, 1, {{0x82, 64}, {0x03, 64}}, 1}};
    d.current_alternate = 1;
    bus.add(d);
    // Exactly one packet of the 64-byte endpoint, so a zero-length end must follow; with a packet
    // size of 512 assumed, it would be left out.
    std::string job(64, 'a');
    auto printer = only(false);
    auto ok = usb::write(printer, std::span(reinterpret_cast<const unsigned char*>(job.data()), job.size()));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(bus.seen(d).bulk_endpoints, (std::vector<std::uint8_t>{0x03, 0x03}));
    EXPECT_EQ(bus.seen(d).bulk_lengths, (std::vector<std::size_t>{64, 0}));
}

TEST_F(UsbPrinters, EmptyBusListsNothing) {
    // No printers is a success with an empty list, not an error.
    auto printers = usb::list(true);
    ASSERT_TRUE(printers) << printers.error();
    EXPECT_TRUE(printers->empty());
}

}  // namespace
