/*
 * Runs the eID reader of workstation::belpic against an emulated card and compares the files
 * returned, the commands sent and the errors reported. A test builds a CardEmulator from files and
 * knobs, puts an EmulatorTransport in front of it and passes that to read_file or read_chip; the
 * transport's transcript then shows what the read cost. Commands are numbered from 0 across the
 * whole read, both in the knobs that misbehave from a given command and in fail_from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/card_emulator.h"
#include "workstation/belpic.h"

namespace {

namespace belpic = workstation::belpic;
using belpic::ReadError;
using support::Bytes;
using support::CardEmulator;
using support::CardEnd;
using support::CardKnobs;
using support::CardTail;
using support::EmulatorTransport;

// The i >> 8 term keeps the 256-byte blocks from being identical, so a block read twice or from
// the wrong offset shows up. With seed 3, byte 0 is 3, byte 1 is 10 and byte 256 is 4 (3 + 1792 +
// 1, modulo 256).
Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// The instruction is the second byte of a command APDU; shorter commands are skipped rather than
// read past their end.
size_t count_ins(const EmulatorTransport& t, uint8_t ins) {
    return std::count_if(t.transcript().begin(), t.transcript().end(),
                         [&](const auto& e) { return e.command.size() > 1 && e.command[1] == ins; });
}

// Ten bytes per file, with another seed for each, so that contents mixed up between files do not
// compare equal.
std::map<belpic::Path, Bytes> small_card_files() {
    std::map<belpic::Path, Bytes> files;
    uint8_t seed = 1;
    for (const auto& path : belpic::FILES) files[path] = pattern(10, seed++);
    return files;
}

// ---- one file, sizes around every boundary of the read loop, on the ways cards answer ----

struct SizeCase {
    size_t size;
    // How the card answers a read that asks for more than is left: ExactLength replies 6Cxx with
    // the right length and wants the command again, ShortAnswer sends what there is.
    CardTail tail;
    // What a read exactly at the end of the file gets: 6B00, or 9000 without data.
    CardEnd end;
    // Largest piece handed out per GET RESPONSE; 0 answers without chaining.
    size_t chain;
    bool fits;     // false: TooLarge
    size_t reads;  // READ BINARY commands sent
};

// Becomes part of the test names, where GoogleTest allows only letters, digits and underscores.
std::string mode_name(CardTail tail, CardEnd end, size_t chain) {
    return std::string(tail == CardTail::ExactLength ? "exact_tail" : "short_tail") +
           (end == CardEnd::WrongOffset ? "_6B00" : "_9000") + (chain ? "_chain" + std::to_string(chain) : "");
}

// GoogleTest finds this by its argument type and prints it for a failing case, instead of the raw
// bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes, " << mode_name(c.tail, c.end, c.chain); }

class FileSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(FileSizes, ReadWholeOrRefusedPastTheLimit) {
    const SizeCase& c = GetParam();
    const Bytes content = pattern(c.size, 3);
    auto card = CardEmulator::eid({{belpic::PHOTO, content}}, {.tail = c.tail, .end = c.end, .chain = c.chain});
    EmulatorTransport channel(card);
    auto file = belpic::read_file(channel, belpic::PHOTO);
    if (c.fits) {
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(*file, content);
    } else {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), ReadError::too_large(belpic::PHOTO));
        EXPECT_EQ(file.error().message(), "file DF014035 too large");
    }
    // Counts READ BINARY only, so the SELECT and the GET RESPONSE commands of a chain do not
    // change the expected number.
    EXPECT_EQ(count_ins(channel, 0xB0), c.reads);
}

constexpr auto EXACT = CardTail::ExactLength;
constexpr auto SHORT = CardTail::ShortAnswer;
constexpr auto END_6B00 = CardEnd::WrongOffset;
constexpr auto END_9000 = CardEnd::EmptyOk;

// The limit is 16384 bytes, 64 full reads of 256. At 257 bytes with EXACT the reads are a full
// one, one answered 6C01, its repeat for 1 byte and one answered 6B00: 4. With SHORT the second
// answer is short and ends the file: 2. A file of 16384 needs a 65th read to learn that it has
// ended. One of 100000 is given up after the 65th, when 16640 bytes have passed the limit, so the
// cost of an oversized file does not grow with its size.
INSTANTIATE_TEST_SUITE_P(
    Belpic, FileSizes,
    testing::Values(
        // 6Cxx for the tail, 6B00 at the end
        SizeCase{0, EXACT, END_6B00, 0, true, 1}, SizeCase{255, EXACT, END_6B00, 0, true, 3},
        SizeCase{256, EXACT, END_6B00, 0, true, 2}, SizeCase{257, EXACT, END_6B00, 0, true, 4},
        SizeCase{300, EXACT, END_6B00, 0, true, 4}, SizeCase{16384, EXACT, END_6B00, 0, true, 65},
        // the tail asked for with 6C01 comes as a full answer, so the limit is tested once more and refuses
        SizeCase{16385, EXACT, END_6B00, 0, false, 66}, SizeCase{16640, EXACT, END_6B00, 0, false, 65},
        // the tail as a short answer, empty 9000 at the end
        SizeCase{0, SHORT, END_9000, 0, true, 1}, SizeCase{255, SHORT, END_9000, 0, true, 1},
        SizeCase{256, SHORT, END_9000, 0, true, 2}, SizeCase{257, SHORT, END_9000, 0, true, 2},
        SizeCase{300, SHORT, END_9000, 0, true, 2}, SizeCase{16384, SHORT, END_9000, 0, true, 65},
        // a final short answer ends the file even past the limit
        SizeCase{16385, SHORT, END_9000, 0, true, 65}, SizeCase{16640, SHORT, END_9000, 0, false, 65},
        SizeCase{100000, SHORT, END_9000, 0, false, 65},
        // data handed out through 61xx and GET RESPONSE
        SizeCase{256, SHORT, END_6B00, 100, true, 2}, SizeCase{300, SHORT, END_6B00, 100, true, 2},
        SizeCase{300, EXACT, END_9000, 7, true, 4}, SizeCase{16384, SHORT, END_6B00, 256, true, 65}),
    [](const auto& info) {
        // Names must be unique within the suite: sizes that occur more than once, such as 300, are
        // told apart by the mode.
        return std::to_string(info.param.size) + "_" + mode_name(info.param.tail, info.param.end, info.param.chain);
    });

TEST(Belpic, SendsTheCommandsByteForByte) {
    // A 300-byte file on a card that asks for the exact tail length.
    auto card = CardEmulator::eid({{belpic::IDENTITY_FILE, pattern(300, 1)}});
    EmulatorTransport channel(card);
    ASSERT_TRUE(belpic::read_file(channel, belpic::IDENTITY_FILE));
    // SELECT carries the 4-byte path after its length byte. In READ BINARY the third and fourth
    // bytes are the offset, high byte first: 01 00 is 256 and 01 2C is 300. The last byte is the
    // length wanted, where 00 stands for 256; 2C is the 44 bytes left of 300.
    const std::vector<Bytes> expected{
        {0x00, 0xA4, 0x08, 0x0C, 0x04, 0xDF, 0x01, 0x40, 0x31},
        {0x00, 0xB0, 0x00, 0x00, 0x00},
        {0x00, 0xB0, 0x01, 0x00, 0x00},  // answered 6C2C
        {0x00, 0xB0, 0x01, 0x00, 0x2C},
        {0x00, 0xB0, 0x01, 0x2C, 0x00},  // answered 6B00
    };
    EXPECT_EQ(channel.commands(), expected);
}

TEST(Belpic, FollowsEveryAnnouncedChunkWithGetResponse) {
    // SELECT answers 61 04 (some FCI); READ BINARY answers 61 64 and GET RESPONSE twice more announces more.
    auto card = CardEmulator::eid({{belpic::ADDRESS_FILE, pattern(256, 9)}},
                                  {.tail = SHORT, .chain = 100, .select_data = {0x6F, 0x02, 0x81, 0x00}});
    EmulatorTransport channel(card);
    auto file = belpic::read_file(channel, belpic::ADDRESS_FILE);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(*file, pattern(256, 9));
    // The 4 bytes announced by SELECT are fetched but must not end up in the file's content. The
    // 256 bytes of the one read arrive as 100 + 100 + 56, or 64, 64 and 38 in hex. Together they
    // make a full answer, so another read at offset 256 has to follow.
    const std::vector<Bytes> expected{
        {0x00, 0xA4, 0x08, 0x0C, 0x04, 0xDF, 0x01, 0x40, 0x33},
        {0x00, 0xC0, 0x00, 0x00, 0x04},
        {0x00, 0xB0, 0x00, 0x00, 0x00},
        {0x00, 0xC0, 0x00, 0x00, 0x64},
        {0x00, 0xC0, 0x00, 0x00, 0x64},
        {0x00, 0xC0, 0x00, 0x00, 0x38},
        {0x00, 0xB0, 0x01, 0x00, 0x00},  // answered 6B00
    };
    EXPECT_EQ(channel.commands(), expected);
}

// ---- the six files ----

struct CardMode {
    CardTail tail;
    CardEnd end;
    size_t chain;
};

void PrintTo(const CardMode& m, std::ostream* os) { *os << mode_name(m.tail, m.end, m.chain); }

class FullRead : public testing::TestWithParam<CardMode> {};

TEST_P(FullRead, ReadsTheSixFilesInOrder) {
    const CardMode& m = GetParam();
    // In the order of FILES: the fourth, the address file, is empty, and the sixth, the photo, is
    // exactly as large as the limit allows.
    const std::vector<size_t> sizes{257, 256, 255, 0, 300, 16384};
    std::map<belpic::Path, Bytes> files;
    for (size_t i = 0; i < belpic::FILES.size(); ++i)
        files[belpic::FILES[i]] = pattern(sizes[i], static_cast<uint8_t>(i * 40));
    auto card = CardEmulator::eid(files, {.tail = m.tail, .end = m.end, .chain = m.chain});
    EmulatorTransport channel(card);

    auto chip = belpic::read_chip(channel);
    ASSERT_TRUE(chip) << chip.error().message();
    EXPECT_EQ(chip->identity_file, files[belpic::IDENTITY_FILE]);
    EXPECT_EQ(chip->identity_signature, files[belpic::IDENTITY_SIGNATURE]);
    EXPECT_EQ(chip->rrn_certificate, files[belpic::RRN_CERTIFICATE]);
    ASSERT_TRUE(chip->address_file && chip->address_signature && chip->photo);
    EXPECT_TRUE(chip->address_file->empty());  // read, and empty: not the same as absent
    EXPECT_EQ(*chip->address_signature, files[belpic::ADDRESS_SIGNATURE]);
    EXPECT_EQ(*chip->photo, files[belpic::PHOTO]);

    // The path sits in bytes 5 to 8, after the 5-byte header. Comparing the whole list also
    // catches a file selected twice or out of order.
    std::vector<belpic::Path> selected;
    for (const auto& e : channel.transcript())
        if (e.command[1] == 0xA4) selected.push_back({e.command[5], e.command[6], e.command[7], e.command[8]});
    EXPECT_EQ(selected, std::vector<belpic::Path>(belpic::FILES.begin(), belpic::FILES.end()));
}

INSTANTIATE_TEST_SUITE_P(Belpic, FullRead,
                         testing::Values(CardMode{EXACT, END_6B00, 0}, CardMode{SHORT, END_9000, 0},
                                         CardMode{SHORT, END_6B00, 64}, CardMode{EXACT, END_9000, 256}),
                         [](const auto& info) { return mode_name(info.param.tail, info.param.end, info.param.chain); });

struct OptionalCase {
    const char* name;
    std::map<belpic::Path, uint16_t> refused;  // SELECT status per path
    std::vector<std::string> log_lines;
};

void PrintTo(const OptionalCase& c, std::ostream* os) { *os << c.name; }

class OptionalFiles : public testing::TestWithParam<OptionalCase> {};

TEST_P(OptionalFiles, RefusedOptionalFileIsAbsent) {
    const OptionalCase& c = GetParam();
    auto card = CardEmulator::eid(small_card_files(), {.tail = SHORT, .select_status = c.refused});
    EmulatorTransport channel(card);
    testing::internal::CaptureStderr();
    auto chip = belpic::read_chip(channel);
    // The capture ends before the first assertion, so a failing one cannot return with stderr
    // still redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(chip) << chip.error().message();
    EXPECT_EQ(chip->address_file.has_value(), !c.refused.contains(belpic::ADDRESS_FILE));
    EXPECT_EQ(chip->address_signature.has_value(), !c.refused.contains(belpic::ADDRESS_SIGNATURE));
    EXPECT_EQ(chip->photo.has_value(), !c.refused.contains(belpic::PHOTO));
    if (chip->photo) {
        EXPECT_EQ(*chip->photo, small_card_files()[belpic::PHOTO]);
    }
    for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
}

// Both "not found" (6A82) and "access refused" (6982) make an optional file absent instead of
// ending the read; the log line keeps the path and the status.
INSTANTIATE_TEST_SUITE_P(
    Belpic, OptionalFiles,
    testing::Values(OptionalCase{"photo", {{belpic::PHOTO, 0x6A82}}, {"DF014035 not read: status 6A82"}},
                    OptionalCase{"address", {{belpic::ADDRESS_FILE, 0x6982}}, {"DF014033 not read: status 6982"}},
                    OptionalCase{"all_three",
                                 {{belpic::ADDRESS_FILE, 0x6A82},
                                  {belpic::ADDRESS_SIGNATURE, 0x6A82},
                                  {belpic::PHOTO, 0x6A82}},
                                 {"DF014033 not read", "DF014034 not read", "DF014035 not read"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failed reads ----

struct FailureCase {
    const char* name;
    // Runs after the transport is built and before the read. It gets both objects because some
    // faults lie in the card's answers and others in the channel, and the cases rely on the
    // transport seeing later changes to the card.
    std::function<void(CardEmulator&, EmulatorTransport&)> setup;
    ReadError error;
    std::string text;
    size_t commands;  // sent before the read gave up: every loop the card drives is bounded
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Failures, EndTheReadWithTheError) {
    const FailureCase& c = GetParam();
    // Ten-byte files answered in one short answer: two commands per file, the photo's SELECT is command 10.
    auto card = CardEmulator::eid(small_card_files(), {.tail = SHORT});
    EmulatorTransport channel(card);
    c.setup(card, channel);
    auto chip = belpic::read_chip(channel);
    ASSERT_FALSE(chip);
    EXPECT_EQ(chip.error(), c.error);
    EXPECT_EQ(chip.error().message(), c.text);
    // The command that failed is in the transcript too: a channel failing from command 6 leaves 7
    // entries.
    EXPECT_EQ(channel.transcript().size(), c.commands);
}

const auto chain_text = "reader error: the card never ends its response chain (61xx)";

// A SELECT refused with 6A82 or 6E00 means another kind of card only on the first file; the same
// 6A82 on the second is a plain bad status. For the large photo, 10 commands read the first five
// files, 1 selects the photo and 65 reads pass the limit; too large ends the whole read although
// the photo is optional. Command 5 is the third file's read, so an endless chain from there costs
// 6 commands plus the allowed GET RESPONSEs. The endless wrong length costs one SELECT, one read
// and the allowed retries.
INSTANTIATE_TEST_SUITE_P(
    Belpic, Failures,
    testing::Values(
        FailureCase{"not_an_eid", [](auto& card, auto&) { card = CardEmulator::other_card(); },
                    ReadError::not_eid(0x6A82), "not a Belgian eID (SELECT 6A82)", 1},
        FailureCase{"class_not_supported",
                    [](auto& card, auto&) { card.knobs.select_status[belpic::IDENTITY_FILE] = 0x6E00; },
                    ReadError::not_eid(0x6E00), "not a Belgian eID (SELECT 6E00)", 1},
        FailureCase{"identity_refused",
                    [](auto& card, auto&) { card.knobs.select_status[belpic::IDENTITY_FILE] = 0x6982; },
                    ReadError::bad_status(belpic::IDENTITY_FILE, 0x6982), "status 6982 on DF014031", 1},
        FailureCase{"signature_missing",  // only the first file tells another card apart
                    [](auto& card, auto&) { card.files.erase(belpic::IDENTITY_SIGNATURE); },
                    ReadError::bad_status(belpic::IDENTITY_SIGNATURE, 0x6A82), "status 6A82 on DF014032", 3},
        FailureCase{"wrong_length_without_length",
                    [](auto& card, auto&) { card.knobs.replies[1] = {0x6C, 0x00}; },
                    ReadError::bad_status(belpic::IDENTITY_FILE, 0x6C00), "status 6C00 on DF014031", 2},
        FailureCase{"one_byte_reply", [](auto& card, auto&) { card.knobs.replies[3] = {0x90}; },
                    ReadError::reader("response shorter than a status word"),
                    "reader error: response shorter than a status word", 4},
        FailureCase{"empty_reply", [](auto& card, auto&) { card.knobs.replies[0] = {}; },
                    ReadError::reader("response shorter than a status word"),
                    "reader error: response shorter than a status word", 1},
        FailureCase{"photo_too_large",
                    [](auto& card, auto&) { card.files[belpic::PHOTO] = pattern(20000, 5); },
                    ReadError::too_large(belpic::PHOTO), "file DF014035 too large", 10 + 1 + 65},
        FailureCase{"endless_chain_on_select", [](auto& card, auto&) { card.knobs.endless_chain_from = 0; },
                    ReadError::reader("the card never ends its response chain (61xx)"), chain_text,
                    1 + belpic::MAX_GET_RESPONSES},
        FailureCase{"endless_chain_on_read", [](auto& card, auto&) { card.knobs.endless_chain_from = 5; },
                    ReadError::reader("the card never ends its response chain (61xx)"), chain_text,
                    6 + belpic::MAX_GET_RESPONSES},
        FailureCase{"endless_wrong_length",
                    [](auto& card, auto&) { card.knobs.endless_length_retry_from = 1; },
                    ReadError::bad_status(belpic::IDENTITY_FILE, 0x6C10), "status 6C10 on DF014031",
                    2 + belpic::MAX_LENGTH_RETRIES},
        FailureCase{"removed_during_address",
                    [](auto&, auto& channel) { channel.fail_from(6, ReadError::card_removed()); },
                    ReadError::card_removed(), "card removed during the read", 7},
        FailureCase{"reset_during_signature",
                    [](auto&, auto& channel) { channel.fail_from(3, ReadError::card_reset()); },
                    ReadError::card_reset(), "the card was reset by another program", 4},
        FailureCase{"reader_fault",
                    [](auto&, auto& channel) {
                        channel.fail_from(0, ReadError::reader("The supplied handle was invalid"));
                    },
                    ReadError::reader("The supplied handle was invalid"),
                    "reader error: The supplied handle was invalid", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The same fault on the identity file ends the read, as in the endless_wrong_length case; here
// only the photo is lost.
TEST(Belpic, EndlessWrongLengthOnAnOptionalFileLeavesItOut) {
    // The photo's first READ BINARY is command 11: the card keeps asking for 16 bytes it never sends.
    auto card = CardEmulator::eid(small_card_files(), {.tail = SHORT, .endless_length_retry_from = 11});
    EmulatorTransport channel(card);
    auto chip = belpic::read_chip(channel);
    ASSERT_TRUE(chip) << chip.error().message();
    EXPECT_FALSE(chip->photo);
    // Commands 0 to 10 run up to the photo's SELECT, then come its first read and the allowed
    // retries.
    EXPECT_EQ(channel.transcript().size(), 11 + 1 + belpic::MAX_LENGTH_RETRIES);
}

}  // namespace
