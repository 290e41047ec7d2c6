/*
 * Builds the data of one chip read in three forms: a map of card files, a struct and a JSON body.
 * The last two start from their own call of sample_eid_files, whose content is fixed, so all three
 * agree byte for byte.
 */
#include "support/sample_card.h"

#include "common/base64.h"
#include "workstation/belpic.h"

namespace support {

namespace {

// The bytes follow from size and seed alone, so each run gives the same file. The i >> 8 term
// keeps the pattern from repeating every 256 bytes: with seed 3, byte 0 is 3 and byte 256 is 4.
Bytes filler(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return out;
}

// The length takes one byte, so a value must not exceed 255 bytes.
void element(Bytes& out, uint8_t tag, const std::string& value) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::map<Path, Bytes> sample_eid_files() {
    namespace belpic = workstation::belpic;
    Bytes identity;
    element(identity, 0x01, "592123456789");
    element(identity, 0x02, "SC2018123");
    element(identity, 0x03, "01.01.2020");
    element(identity, 0x04, "01.01.2030");
    element(identity, 0x05, "Leuven");
    element(identity, 0x06, "85071512345");
    element(identity, 0x07, "Peeters");
    element(identity, 0x08, "Anna Maria");
    element(identity, 0x0A, "Belg");
    element(identity, 0x0B, "Leuven");
    element(identity, 0x0C, "15 JUL 1985");
    element(identity, 0x0D, "V");
    // The elements above take 121 bytes; these zeros bring the file to 161.
    identity.insert(identity.end(), 40, 0x00);
    return {
        {belpic::IDENTITY_FILE, identity},
        {belpic::IDENTITY_SIGNATURE, filler(256, 3)},
        {belpic::RRN_CERTIFICATE, filler(1010, 5)},
        {belpic::ADDRESS_FILE, filler(117, 7)},
        {belpic::ADDRESS_SIGNATURE, filler(256, 11)},
        {belpic::PHOTO, filler(3061, 17)},
    };
}

workstation::belpic::ChipFiles sample_chip_files() {
    namespace belpic = workstation::belpic;
    auto files = sample_eid_files();
    return {files[belpic::IDENTITY_FILE], files[belpic::IDENTITY_SIGNATURE], files[belpic::RRN_CERTIFICATE],
            files[belpic::ADDRESS_FILE],  files[belpic::ADDRESS_SIGNATURE],  files[belpic::PHOTO]};
}

std::string sample_chip_read_body() {
    namespace belpic = workstation::belpic;
    auto files = sample_eid_files();
    const auto b64 = [&](const Path& path) {
        const Bytes& b = files.at(path);
        return common::base64::encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    // Base64 text holds no character that JSON must escape, so it goes between the quotes as it
    // is.
    return R"({"address_file":")" + b64(belpic::ADDRESS_FILE) + R"(","address_signature":")" +
           b64(belpic::ADDRESS_SIGNATURE) + R"(","identity_file":")" + b64(belpic::IDENTITY_FILE) +
           R"(","identity_signature":")" + b64(belpic::IDENTITY_SIGNATURE) + R"(","photo":")" + b64(belpic::PHOTO) +
           R"(","rrn_certificate":")" + b64(belpic::RRN_CERTIFICATE) + R"("})";
}

}  // namespace support
