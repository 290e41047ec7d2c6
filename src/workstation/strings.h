// The workstation's user-visible texts: the tray's items and state lines, and the event lines that tell
// how a card read or a print job went, in Dutch, French and English.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/i18n.h"

namespace workstation::strings {

enum class Text : std::uint8_t {
    NotPairedYet, PairedAs, Revoked, NoReader, ReaderReady, NoPrinter, PrinterName, Printed, PrintFailed,
    NoCardYet, SendingRead, ReadRecorded, ReadAlreadyToday, NoAppointmentToday, CardRecorded,
    CardAlreadyToday, CardNoSession, Refused, ChipUnreadable, NotBelgianEid, Unreachable, CardNotPaired,
    UnpairItem, UnpairQuestion, OpenLog, ConnectItem, Cancel,
};

// The number of keys: `Cancel` is the last.
inline constexpr std::size_t TEXT_COUNT = static_cast<std::size_t>(Text::Cancel) + 1;

// The text of `key` in `lang`: static UTF-8. Placeholders ("{time}", "{name}", "{code}", "{error}") are
// left for `fill`.
const char* t(platform::i18n::Lang lang, Text key);

using Pair = std::pair<std::string_view, std::string_view>;

// Replaces every "{key}" of each pair by its value, pair after pair in the order given; a value is inserted
// as it is and never searched again for its own pair. Placeholders without a pair stay as they are.
std::string fill(std::string_view text, std::initializer_list<Pair> pairs);
std::string fill(std::string_view text, const std::vector<Pair>& pairs);

}  // namespace workstation::strings
