/*
 * Describes a USB printer for programs and for people: `device_key` builds an identifier from the
 * USB numbers and a serial number, `label` a readable name. Both look into the IEEE 1284 fields,
 * where a value may go by several keys, and fall back to plainer data when these are missing. The
 * rest turns printers, routes and print errors into lists, JSON and text.
 */
#include "workstation/printing/printer.h"

#include <glib.h>
#include <fmt/format.h>

#include "workstation/printing/ieee1284.h"
#include "common/text.h"

namespace workstation::printing {
namespace {

// The order of `keys` is the preference, whatever the order in the identifier.
std::optional<std::string> first_field(const std::map<std::string, std::string>& fields,
                                       std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = fields.find(key);
        if (it != fields.end()) return it->second;
    }
    return std::nullopt;
}

// The text up to its first white-space character.
std::string_view first_word(std::string_view s) {
    const char* begin = s.data();
    const char* end = begin + s.size();
    for (const char* p = begin; p < end;) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // -1 is an invalid sequence and -2 an incomplete one; `g_utf8_next_char` relies on valid
        // text, so the step here is a single byte.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            ++p;  // an invalid byte is not white space
            continue;
        }
        if (common::text::is_white_space(c)) return s.substr(0, static_cast<std::size_t>(p - begin));
        p = g_utf8_next_char(p);
    }
    return s;
}

common::json::Json text_or_null(const std::optional<std::string>& value) {
    return value ? common::json::Json(*value) : common::json::Json(nullptr);
}

}  // namespace

std::string device_key(std::uint16_t vendor_id, std::uint16_t product_id,
                       const std::optional<std::string>& serial, const std::optional<std::string>& device_id) {
    std::optional<std::string> number;
    if (serial) {
        std::string_view trimmed = common::text::trim(*serial);
        if (!trimmed.empty()) number = std::string(trimmed);
    }
    // A serial that is blank after trimming counts as missing, so the identifier's own number is
    // tried next.
    if (!number && device_id) number = first_field(ieee1284::fields(*device_id), {"SN", "SERN", "SERIALNUMBER"});
    // Vendor 0x1234, product 0x00ab and serial " 42 " give "usb:1234:00ab:42". Without any number
    // the key ends after the product, and two printers of the same model then share it.
    if (number) return fmt::format("usb:{:04x}:{:04x}:{}", vendor_id, product_id, *number);
    return fmt::format("usb:{:04x}:{:04x}", vendor_id, product_id);
}

std::string UsbPrinter::label() const {
    if (device_id) {
        auto f = ieee1284::fields(*device_id);
        auto maker = first_field(f, {"MFG", "MANUFACTURER"});
        auto model = first_field(f, {"MDL", "MODEL"});
        if (maker && model) {
            // `fields` drops empty values and trims the others, so this word is not empty; an
            // empty one would match every model.
            std::string word = common::text::to_upper(first_word(*maker));
            // Avoids naming the maker twice: "ACME Corp" with model "Acme X1" gives "Acme X1",
            // while model "X1" gives "ACME Corp X1". Only the maker's first word is compared, in
            // upper case.
            if (common::text::to_upper(*model).starts_with(word)) return *model;
            return fmt::format("{} {}", *maker, *model);
        }
        if (model) return *model;
    }
    // Reached without a device identifier or when it names no model; a maker alone is not used.
    if (manufacturer && product) return fmt::format("{} {}", *manufacturer, *product);
    if (product) return *product;
    return fmt::format("USB {:04x}:{:04x}", vendor_id, product_id);
}

// Missing texts are written as null, so the object has the same keys for every printer. `location`
// and the label are not part of it.
common::json::Json UsbPrinter::serialize() const {
    common::json::Json j = common::json::Json::object();
    j["key"] = key;
    j["vendor_id"] = vendor_id;
    j["product_id"] = product_id;
    j["serial"] = text_or_null(serial);
    j["manufacturer"] = text_or_null(manufacturer);
    j["product"] = text_or_null(product);
    j["device_id"] = text_or_null(device_id);
    return j;
}

// Same order and length as `printers`, as in `labels`, so the two lists match by index.
std::vector<std::string> locations(const std::vector<UsbPrinter>& printers) {
    std::vector<std::string> out;
    out.reserve(printers.size());
    for (const auto& p : printers) out.push_back(p.location);
    return out;
}

std::vector<std::string> labels(const std::vector<UsbPrinter>& printers) {
    std::vector<std::string> out;
    out.reserve(printers.size());
    for (const auto& p : printers) out.push_back(p.label());
    return out;
}

std::string_view name(Route route) { return route == Route::Usb ? "Usb" : "Queue"; }

std::string PrintError::text() const {
    switch (kind) {
        case Kind::NotConnected: return "printer not connected";
        case Kind::AccessDenied: return "access denied: " + detail;
        case Kind::NoTarget: return "no printer and no queue to print to";
        // `detail` is the whole message here, such as the "lp: " texts, and gets no prefix.
        case Kind::Other: break;
    }
    return detail;
}

}  // namespace workstation::printing
