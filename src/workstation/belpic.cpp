/*
 * Reads a card's files over a Transport in layers: send issues one command and gathers its chained
 * answer, read_file selects a file and reads it piece by piece, and read_chip goes through the
 * files in order. Errors travel up as ReadError values and end the read, except that read_optional
 * turns a BadStatus into an absent file. The card remembers the selected file between commands, so
 * nothing else may select one while read_file is looping.
 */
#include "workstation/belpic.h"

#include <fmt/format.h>

#include "platform/logging.h"

namespace workstation::belpic {

namespace {

constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_WRONG_OFFSET = 0x6B00;

// P1 08 selects by path from the master file, P2 0C asks for no file description in return, and 04
// is the length of the path that follows.
Bytes select_command(const Path& path) {
    return {0x00, 0xA4, 0x08, 0x0C, 0x04, path[0], path[1], path[2], path[3]};
}

// The offset is sent high byte first: 300 is 0x012C and goes out as 01 2C. The top bit of P1 has
// another meaning in READ BINARY, so offsets must stay below 0x8000; MAX_FILE_SIZE keeps them at
// 0x4000 or less.
Bytes read_binary_command(size_t offset, uint8_t le) {
    return {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset & 0xFF), le};
}

Bytes get_response_command(uint8_t le) { return {0x00, 0xC0, 0x00, 0x00, le}; }

uint8_t sw1(uint16_t sw) { return static_cast<uint8_t>(sw >> 8); }
uint8_t sw2(uint16_t sw) { return static_cast<uint8_t>(sw & 0xFF); }

}  // namespace

std::string ReadError::message() const {
    switch (kind) {
        case NotEid:
            return fmt::format("not a Belgian eID (SELECT {:04X})", sw);
        case BadStatus:
            return fmt::format("status {:04X} on {}", sw, hex(file));
        case TooLarge:
            return fmt::format("file {} too large", hex(file));
        case CardRemoved:
            return "card removed during the read";
        case CardReset:
            return "the card was reset by another program";
        case Reader:
            break;
    }
    return fmt::format("reader error: {}", detail);
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// A bare status word is a valid response: 90 00 gives empty data and sw 0x9000.
Result<Response> split(const Bytes& raw) {
    if (raw.size() < 2) return common::unexpected(ReadError::reader("response shorter than a status word"));
    Response r;
    r.data.assign(raw.begin(), raw.end() - 2);
    r.sw = static_cast<uint16_t>(raw[raw.size() - 2] << 8 | raw[raw.size() - 1]);
    return r;
}

Result<Response> send(Transport& channel, const Bytes& command) {
    auto raw = channel.transmit(command);
    if (!raw) return common::unexpected(std::move(raw.error()));
    auto first = split(*raw);
    if (!first) return first;
    // Collects the data of all rounds. For 61 10 the loop asks for 0x10 more bytes, appends them
    // and looks at the new status word; an error on the way discards what was gathered.
    Response gathered = std::move(*first);
    // A card that keeps announcing more data is cut off rather than followed for ever.
    for (size_t rounds = 0; sw1(gathered.sw) == 0x61; ++rounds) {
        // Tested before sending, so 64 GET RESPONSEs go out and the error comes only if the last
        // of them still answers 61xx.
        if (rounds == MAX_GET_RESPONSES)
            return common::unexpected(ReadError::reader("the card never ends its response chain (61xx)"));
        auto more_raw = channel.transmit(get_response_command(sw2(gathered.sw)));
        if (!more_raw) return common::unexpected(std::move(more_raw.error()));
        auto more = split(*more_raw);
        if (!more) return more;
        gathered.data.insert(gathered.data.end(), more->data.begin(), more->data.end());
        // Only the last status word reaches the caller, so a completed chain looks like one plain
        // answer.
        gathered.sw = more->sw;
    }
    return gathered;
}

Result<Bytes> read_file(Transport& channel, const Path& path) {
    auto selected = send(channel, select_command(path));
    if (!selected) return common::unexpected(std::move(selected.error()));
    if (selected->sw != SW_OK) return common::unexpected(ReadError::bad_status(path, selected->sw));

    Bytes content;
    // An Le byte of 0 asks for 256 bytes.
    uint8_t le = 0;
    size_t length_retries = 0;
    for (;;) {
        // Tested before every further read only: a last short answer may take the file past the limit.
        if (content.size() > MAX_FILE_SIZE) return common::unexpected(ReadError::too_large(path));
        // The bytes gathered so far double as the offset, so each read starts right after the last
        // byte received.
        auto answer = send(channel, read_binary_command(content.size(), le));
        if (!answer) return common::unexpected(std::move(answer.error()));
        const uint16_t sw = answer->sw;
        if (sw == SW_OK) {
            if (answer->data.empty()) break;
            const size_t expected = le == 0 ? 256 : le;
            const size_t got = answer->data.size();
            content.insert(content.end(), answer->data.begin(), answer->data.end());
            // A short answer marks the end of the file. 600 bytes arrive as 256, 256 and 88, and
            // 88 ends the loop; 512 bytes need a third read, which ends on empty data or 6B00.
            if (got < expected) break;
            // Back to full-size reads. After 6C58 the card sends exactly 88 bytes, which is not
            // short of the 88 asked for, so the loop probes once more at the new offset.
            le = 0;
            length_retries = 0;
        } else if (sw1(sw) == 0x6C && sw2(sw) != 0) {
            // The card wants exactly this many bytes at this offset; a card that never sends them is refused.
            if (++length_retries > MAX_LENGTH_RETRIES) return common::unexpected(ReadError::bad_status(path, sw));
            // Nothing was appended, so the next round repeats the same offset with this length.
            // The fourth 6Cxx in a row is refused.
            le = sw2(sw);
        } else if (sw == SW_WRONG_OFFSET) {
            // The offset lies past the end, so the file is complete; on the very first read this
            // gives an empty file, not an error.
            break;
        } else {
            return common::unexpected(ReadError::bad_status(path, sw));
        }
    }
    return content;
}

Result<std::optional<Bytes>> read_optional(Transport& channel, const Path& path) {
    auto file = read_file(channel, path);
    if (file) return std::optional<Bytes>(std::move(*file));
    // Removal, reset, reader trouble and an oversized file still fail the whole read; only a
    // refusal by status word, on SELECT or on a later READ BINARY, means absent.
    if (file.error().kind != ReadError::BadStatus) return common::unexpected(std::move(file.error()));
    platform::logging::info("{} not read: status {:04X}", hex(path), file.error().sw);
    return std::optional<Bytes>();
}

Result<ChipFiles> read_chip(Transport& channel) {
    ChipFiles files;
    auto identity = read_file(channel, IDENTITY_FILE);
    if (!identity) {
        // Setting bit 0x04 folds 6A into 6E, so one comparison covers both; 69 becomes 6D and
        // stays a BadStatus.
        const ReadError& e = identity.error();
        // 6Axx (e.g. file not found) and 6Exx (class not supported) on the first file: another kind of card.
        if (e.kind == ReadError::BadStatus && e.file == IDENTITY_FILE && (sw1(e.sw) | 0x04) == 0x6E)
            return common::unexpected(ReadError::not_eid(e.sw));
        return common::unexpected(std::move(identity.error()));
    }
    files.identity_file = std::move(*identity);

    // These two are required: any error, a refusal included, ends the read and drops the files
    // already held.
    for (auto [path, target] : {std::pair{&IDENTITY_SIGNATURE, &files.identity_signature},
                                std::pair{&RRN_CERTIFICATE, &files.rrn_certificate}}) {
        auto file = read_file(channel, *path);
        if (!file) return common::unexpected(std::move(file.error()));
        *target = std::move(*file);
    }
    for (auto [path, target] : {std::pair{&ADDRESS_FILE, &files.address_file},
                                std::pair{&ADDRESS_SIGNATURE, &files.address_signature},
                                std::pair{&PHOTO, &files.photo}}) {
        auto file = read_optional(channel, *path);
        if (!file) return common::unexpected(std::move(file.error()));
        *target = std::move(*file);
    }
    return files;
}

}  // namespace workstation::belpic
