// The files of a made-up Belgian eID of realistic size, with a holder name in its identity file.
#pragma once

#include <map>
#include <string>

#include "support/card_emulator.h"

namespace support {

// Holder "Anna Maria Peeters": identity file 161 bytes, signatures 256, certificate ~1 KB, photo ~3 KB.
std::map<Path, Bytes> sample_eid_files();
// The same files as a chip read gives them.
workstation::belpic::ChipFiles sample_chip_files();
// The body that posts them: compact, keys in byte order, each file in base64.
std::string sample_chip_read_body();
inline const std::string SAMPLE_HOLDER = "Anna Maria Peeters";

}  // namespace support
