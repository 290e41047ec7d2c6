// Reading the chip files of a Belgian electronic identity card with ISO 7816-4 APDUs (SELECT by path,
// READ BINARY, GET RESPONSE) through an abstract card channel, so that this module knows nothing of PC/SC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"

namespace workstation::belpic {

using Bytes = std::vector<uint8_t>;
// A file's path from the master file (3F00 itself is not part of it).
using Path = std::array<uint8_t, 4>;

inline constexpr Path IDENTITY_FILE{0xDF, 0x01, 0x40, 0x31};
inline constexpr Path IDENTITY_SIGNATURE{0xDF, 0x01, 0x40, 0x32};
inline constexpr Path RRN_CERTIFICATE{0xDF, 0x00, 0x50, 0x3C};
inline constexpr Path ADDRESS_FILE{0xDF, 0x01, 0x40, 0x33};
inline constexpr Path ADDRESS_SIGNATURE{0xDF, 0x01, 0x40, 0x34};
inline constexpr Path PHOTO{0xDF, 0x01, 0x40, 0x35};

// The files in the order they are read.
inline constexpr std::array<Path, 6> FILES{IDENTITY_FILE,  IDENTITY_SIGNATURE, RRN_CERTIFICATE,
                                           ADDRESS_FILE,   ADDRESS_SIGNATURE,  PHOTO};

// A file larger than this is refused (the next READ BINARY would go past it).
inline constexpr size_t MAX_FILE_SIZE = 16384;
// A card answering 61xx to this many GET RESPONSEs in a row for one command is not answering sanely.
inline constexpr size_t MAX_GET_RESPONSES = 64;
// A card answering 6Cxx this many times in a row at one offset, without ever sending the data, is refused.
inline constexpr size_t MAX_LENGTH_RETRIES = 3;

// Why a chip read failed. The channel produces CardRemoved, CardReset and Reader; the reading rules here
// produce NotEid, BadStatus, TooLarge and Reader "response shorter than a status word".
struct ReadError {
    enum Kind : uint8_t { NotEid, BadStatus, TooLarge, CardRemoved, CardReset, Reader };

    Kind kind = Reader;
    uint16_t sw = 0;      // NotEid, BadStatus
    Path file{};          // BadStatus, TooLarge
    std::string detail;   // Reader

    static ReadError not_eid(uint16_t sw) { return {NotEid, sw, {}, {}}; }
    static ReadError bad_status(const Path& file, uint16_t sw) { return {BadStatus, sw, file, {}}; }
    static ReadError too_large(const Path& file) { return {TooLarge, 0, file, {}}; }
    static ReadError card_removed() { return {CardRemoved, 0, {}, {}}; }
    static ReadError card_reset() { return {CardReset, 0, {}, {}}; }
    static ReadError reader(std::string text) { return {Reader, 0, {}, std::move(text)}; }

    // The display form, as written in the log.
    std::string message() const;

    bool operator==(const ReadError&) const = default;
};

template <class T>
using Result = common::Expected<T, ReadError>;

// The card channel of one read. The caller lends it for one read_chip with exclusive use of the card.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends one command APDU and returns the card's whole response (data, SW1, SW2) uninterpreted.
    virtual Result<Bytes> transmit(const Bytes& command) = 0;
};

// The six chip files. An optional file that the card refused is absent, which is not the same as empty.
struct ChipFiles {
    Bytes identity_file;
    Bytes identity_signature;
    Bytes rrn_certificate;
    std::optional<Bytes> address_file;
    std::optional<Bytes> address_signature;
    std::optional<Bytes> photo;
};

struct Response {
    Bytes data;
    uint16_t sw = 0;
};

// Reads the six files in table order; the first error ends the read (optional files aside).
Result<ChipFiles> read_chip(Transport& channel);
// Selects the file and reads it whole.
Result<Bytes> read_file(Transport& channel, const Path& path);
// Like read_file, but a BadStatus gives no file (and a log line); other errors pass through.
Result<std::optional<Bytes>> read_optional(Transport& channel, const Path& path);
// Sends one command and follows 61xx with GET RESPONSE, gathering the data.
Result<Response> send(Transport& channel, const Bytes& command);
// Splits a raw response into its data and status word.
Result<Response> split(const Bytes& raw);
// Upper-case hexadecimal, two digits per byte, no separators.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace workstation::belpic
