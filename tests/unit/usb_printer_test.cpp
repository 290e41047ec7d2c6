/*
 * Checks how a USB printer is identified, labelled, listed as JSON and fed with data, without
 * needing a device. The bytes of a device identifier are decoded to text and split into fields;
 * the key and the label draw on those fields, with the USB strings as the other source. The rest
 * covers cutting a job into transfers, sorting libusb codes into print errors, and the text
 * helpers for trimming and decoding. Several tests run down a table of inputs and expected
 * results, and no test leaves state for another.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "workstation/printing/ieee1284.h"
#include "workstation/printing/printer.h"
#include "common/text.h"
#include "workstation/printing/usb_linux.h"

namespace {

using workstation::printing::PrintError;
using workstation::printing::UsbPrinter;
namespace ieee1284 = workstation::printing::ieee1284;
namespace text = common::text;
namespace usb = workstation::printing::usb_linux;

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Ieee1284, DecodesTheGetDeviceIdReply) {
    struct Case {
        // The length prefix is built with an explicit size, because its zero byte would otherwise
        // end the literal.
        std::string wire;
        std::optional<std::string> id;
    };
    // The first two bytes are a big-endian length that counts itself: 0x0010 is 16, and less 2
    // that leaves 14 characters. A length of 0 or 1 does not even cover the prefix and gives no
    // identifier; nor does a reply shorter than two bytes or a text that trims to nothing.
    const std::vector<Case> cases = {
        // Length 0x0010 while 20 bytes came: the 14 bytes after the length.
        {std::string("\x00\x10", 2) + "MFG:A;MDL:B;SN:" + "extra", "MFG:A;MDL:B;SN"},
        {std::string("\x00\x01", 2) + "MFG:A;", std::nullopt},
        {std::string("\x00\x00", 2) + "MFG:A;", std::nullopt},
        {std::string("\x00", 1), std::nullopt},
        {"", std::nullopt},
        // A length beyond the bytes received takes what came.
        {std::string("\x04\x00", 2) + "MFG:A;", "MFG:A;"},
        // Cut at the first zero byte inside the declared length, then trimmed.
        {std::string("\x00\x0c", 2) + " MFG:A;\0\0MD", "MFG:A;"},
        {std::string("\x00\x06", 2) + " \t\r\n", std::nullopt},
        // Invalid UTF-8 becomes U+FFFD, one per maximal invalid part.
        {std::string("\x00\x08", 2) + "A\xff" "B\xe2\x82" "C", "A\xEF\xBF\xBD" "B\xEF\xBF\xBD" "C"},
    };
    for (const auto& c : cases) {
        auto wire = bytes(c.wire);
        EXPECT_EQ(ieee1284::from_wire(wire), c.id) << testing::PrintToString(c.wire);
    }
}

TEST(Ieee1284, ReadsFields) {
    using Fields = std::map<std::string, std::string>;
    // Keys are upper-cased, keys and values are trimmed, and a part without a colon is dropped.
    EXPECT_EQ(ieee1284::fields("mfg: Exa Print ; MDL:EXA P1;SN:77;;junk"),
              (Fields{{"MFG", "Exa Print"}, {"MDL", "EXA P1"}, {"SN", "77"}}));
    // The last of two equal keys wins.
    EXPECT_EQ(ieee1284::fields("MDL:A;MDL:B"), (Fields{{"MDL", "B"}}));
    // Only the first colon separates, so a value may contain more of them.
    EXPECT_EQ(ieee1284::fields("DES:a:b"), (Fields{{"DES", "a:b"}}));
    // A field needs both a key and a value after trimming; each part here lacks at least one.
    EXPECT_EQ(ieee1284::fields(":x;K:; :  ;"), Fields{});
    // Only ASCII letters of the key change case; the value keeps its own.
    EXPECT_EQ(ieee1284::fields("cmd:pcl,PostScript;\xc3\xa9t:\xc3\xa9"),
              (Fields{{"CMD", "pcl,PostScript"}, {"\xc3\xa9T", "\xc3\xa9"}}));
}

TEST(UsbPrinterKey, PrefersTheUsbSerialThenTheDeviceIdentifier) {
    struct Case {
        std::optional<std::string> serial, device_id;
        std::string key;
    };
    // The serial is trimmed first, and a blank one counts as missing. Then SN, SERN and
    // SERIALNUMBER are tried in that order of preference, wherever they stand in the identifier.
    // With none of them the key ends after the product id, so two such printers of one model get
    // the same key.
    const std::vector<Case> cases = {
        {" X9 ", std::nullopt, "usb:04b8:0e15:X9"},
        {" X9 ", "SN:1", "usb:04b8:0e15:X9"},
        {"  ", "SERN:123;SERIALNUMBER:456", "usb:04b8:0e15:123"},
        {std::nullopt, "SERIALNUMBER:456;SERN:123", "usb:04b8:0e15:123"},
        {std::nullopt, "SERIALNUMBER:456", "usb:04b8:0e15:456"},
        {std::nullopt, "SN:9;SERN:123", "usb:04b8:0e15:9"},
        {std::nullopt, "MFG:Exa", "usb:04b8:0e15"},
        {std::nullopt, std::nullopt, "usb:04b8:0e15"},
        {"\xc2\xa0Z\xe3\x80\x80", std::nullopt, "usb:04b8:0e15:Z"},  // Unicode white space trimmed too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workstation::printing::device_key(0x04B8, 0x0E15, c.serial, c.device_id), c.key)
            << c.serial.value_or("-") << " / " << c.device_id.value_or("-");
    }
    // Both ids are padded to four hex digits.
    EXPECT_EQ(workstation::printing::device_key(0x1, 0x2, std::nullopt, std::nullopt), "usb:0001:0002");
}

TEST(UsbPrinterLabel, ComesFromTheDeviceIdentifierElseTheUsbStrings) {
    struct Case {
        std::optional<std::string> device_id, manufacturer, product;
        std::string label;
    };
    // The label is maker and model, but the maker is left out when the model already begins with
    // the maker's first word, ignoring case: "Exa Print" and "EXA P1" give "EXA P1". The match
    // need not end at a word boundary, as "exa-jet 5" shows. MFG and MDL win over their long
    // forms, and a model alone is enough. A USB manufacturer without a product is not used.
    const std::vector<Case> cases = {
        {"MFG:Exa Print;MDL:EXA P1", "Ignored", "Ignored", "EXA P1"},
        {"MFG:Exa Print;MDL:P1", std::nullopt, std::nullopt, "Exa Print P1"},
        {"MANUFACTURER:Exa;MODEL:exa-jet 5", std::nullopt, std::nullopt, "exa-jet 5"},
        {"MFG:Exa;MANUFACTURER:Other;MDL:M;MODEL:N", std::nullopt, std::nullopt, "Exa M"},
        {"MDL:Solo 3", "Exa", "P1", "Solo 3"},
        // Full Unicode upper-casing: "ß" is "SS" in upper case.
        {"MFG:Straße Druck;MDL:STRASSE 7", std::nullopt, std::nullopt, "STRASSE 7"},
        {"MFG:\xc3\xa9lan;MDL:\xc3\x89LAN 2", std::nullopt, std::nullopt, "\xc3\x89LAN 2"},
        // A maker alone, or neither, falls back to the USB strings.
        {"MFG:Exa Print", "Exa", "P1", "Exa P1"},
        {"CMD:PCL", std::nullopt, "P1", "P1"},
        {std::nullopt, "Exa", "P1", "Exa P1"},
        {std::nullopt, std::nullopt, "P1", "P1"},
        {std::nullopt, "Exa", std::nullopt, "USB 04b8:0e15"},
        {std::nullopt, std::nullopt, std::nullopt, "USB 04b8:0e15"},
    };
    for (const auto& c : cases) {
        UsbPrinter p;
        p.vendor_id = 0x04B8;
        p.product_id = 0x0E15;
        p.device_id = c.device_id;
        p.manufacturer = c.manufacturer;
        p.product = c.product;
        EXPECT_EQ(p.label(), c.label) << c.device_id.value_or("-");
    }
}

TEST(UsbPrinterJson, ListsTheMembersSortedWithNullsAndNoLocation) {
    UsbPrinter bare;
    bare.key = "usb:04b8:0e15";
    bare.location = "0badcafe";
    bare.vendor_id = 0x04B8;
    bare.product_id = 0x0E15;
    // The ids come out as decimal numbers: 0x04B8 is 1208 and 0x0E15 is 3605.
    EXPECT_EQ(common::json::dump(bare.serialize()),
              R"({"device_id":null,"key":"usb:04b8:0e15","manufacturer":null,"product":null,)"
              R"("product_id":3605,"serial":null,"vendor_id":1208})");

    UsbPrinter full = bare;
    full.serial = " X9 ";
    full.manufacturer = "Exa";
    full.product = "P1";
    full.device_id = "MFG:Exa;MDL:P1;";
    auto json = full.serialize();
    // The serial is listed as the device gave it, spaces included, although device_key trims it.
    EXPECT_EQ(json["serial"], " X9 ");
    EXPECT_EQ(json["device_id"], "MFG:Exa;MDL:P1;");
    EXPECT_FALSE(json.contains("location"));
}

TEST(UsbTransferPlan, WholePacketsOfAbout4KiBAndTheZeroLengthEnd) {
    struct Case {
        std::size_t total;
        unsigned max_packet;
        std::vector<std::size_t> lengths;
    };
    // A transfer is the smallest number of whole packets that reaches 4096 bytes: with 1000-byte
    // packets that is five, or 5000. The receiver sees the end by a short packet, so a job that
    // fills its last packet needs an empty transfer after it. 10000 on 512 ends with 1808, which
    // is three full packets and 272 bytes, so nothing follows.
    const std::vector<Case> cases = {
        {10000, 512, {4096, 4096, 1808}},
        {8192, 512, {4096, 4096, 0}},
        {1024, 64, {1024, 0}},
        {0, 512, {0}},
        {1, 512, {1}},
        {512, 512, {512, 0}},
        {4097, 1024, {4096, 1}},
        // Packet sizes that do not divide 4096: whole packets covering 4096 bytes.
        {5000, 1000, {5000, 0}},
        {6000, 1000, {5000, 1000, 0}},
        {100, 3, {100}},
        {8197, 3, {4098, 4098, 1}},
        {9000, 8, {4096, 4096, 808, 0}},
        // A packet size of zero (a broken descriptor) counts as one byte.
        {4096, 0, {4096, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usb::transfer_lengths(c.total, c.max_packet), c.lengths) << c.total << " on " << c.max_packet;
    }
    for (unsigned packet : {8u, 16u, 32u, 64u, 512u, 1024u}) EXPECT_EQ(usb::transfer_size(packet), 4096u);
    EXPECT_EQ(usb::transfer_size(1000), 5000u);
    // One packet that is already larger than 4096 bytes makes up the whole transfer.
    EXPECT_EQ(usb::transfer_size(8192), 8192u);
}

TEST(UsbPrintError, TextsAndTheSortingOfLibusbErrors) {
    EXPECT_EQ(PrintError::not_connected().text(), "printer not connected");
    EXPECT_EQ(PrintError::access_denied("Resource busy").text(), "access denied: Resource busy");
    EXPECT_EQ(PrintError::other("write timeout").text(), "write timeout");
    EXPECT_EQ(PrintError::no_target().text(), "no printer and no queue to print to");

    EXPECT_EQ(usb::os_error(LIBUSB_ERROR_NO_DEVICE), PrintError::not_connected());
    // Busy and access errors both become "access denied"; the libusb text keeps them apart.
    EXPECT_EQ(usb::os_error(LIBUSB_ERROR_BUSY), PrintError::access_denied(libusb_strerror(LIBUSB_ERROR_BUSY)));
    EXPECT_EQ(usb::os_error(LIBUSB_ERROR_ACCESS), PrintError::access_denied(libusb_strerror(LIBUSB_ERROR_ACCESS)));
    EXPECT_EQ(usb::os_error(LIBUSB_ERROR_IO), PrintError::other(libusb_strerror(LIBUSB_ERROR_IO)));
    EXPECT_EQ(usb::os_error(LIBUSB_ERROR_NOT_FOUND).kind, PrintError::Kind::Other);
}

TEST(UsbLocation, IsEightHexDigitsPerPortPath) {
    auto a = usb::location_of("1-2");
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, usb::location_of("1-2"));
    // Only the form, the repeatability and the difference between paths are checked, so the digits
    // themselves may change.
    EXPECT_NE(a, usb::location_of("1-2.1"));
    EXPECT_NE(a, usb::location_of("2-1"));
}

TEST(PrinterText, TrimsUnicodeWhiteSpaceAndDecodesLossily) {
    EXPECT_EQ(text::trim(" \t\xc2\xa0" "a b\xe2\x80\xa8\n"), "a b");
    EXPECT_EQ(text::trim("\xff "), "\xff");  // an invalid byte is kept
    EXPECT_EQ(text::trim(""), "");
    // The explicit size of 8 covers the three surrogate bytes, the "a" and the four-byte
    // character. ED may not be followed by A0 in UTF-8, so each of the three bytes is replaced on
    // its own.
    EXPECT_EQ(text::decode_lossy(std::string_view("\xed\xa0\x80" "a\xf0\x9f\x98\x80", 8)),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "a\xf0\x9f\x98\x80");
    // These three bytes are a valid beginning of a four-byte character, so together they give a
    // single replacement.
    EXPECT_EQ(text::decode_lossy(std::string_view("\xf0\x9f\x98", 3)), "\xEF\xBF\xBD");
}

}  // namespace
