// What the print worker knows of a USB printer (its record, key, label and the JSON reported to the
// service) and the error of one print attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace workstation::printing {

// One USB printer as a listing found it.
struct UsbPrinter {
    std::string key;       // device_key of the fields below
    std::string location;  // attachment point on the bus, 8 lower-case hex digits; never sent to the service
    std::optional<std::string> serial;        // USB string descriptors, unchanged
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> device_id;     // IEEE 1284 device identifier, when asked for and readable
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;

    // The name shown to people: maker and model from the device identifier, else the USB strings, else
    // "USB vvvv:pppp".
    std::string label() const;

    // The object reported to the service: "device_id", "key", "manufacturer", "product", "product_id",
    // "serial", "vendor_id" (texts or null); the location is left out.
    common::json::Json serialize() const;

    bool operator==(const UsbPrinter&) const = default;
};

// "usb:vvvv:pppp:serial", the serial being the trimmed USB serial string or else the device identifier's
// SN, SERN or SERIALNUMBER; "usb:vvvv:pppp" without one.
std::string device_key(std::uint16_t vendor_id, std::uint16_t product_id,
                       const std::optional<std::string>& serial, const std::optional<std::string>& device_id);

// The printers' locations and labels, in the printers' order.
std::vector<std::string> locations(const std::vector<UsbPrinter>& printers);
std::vector<std::string> labels(const std::vector<UsbPrinter>& printers);

// How a job was printed: written to the USB printer, or handed to a system print queue.
enum class Route { Usb, Queue };
// "Usb" or "Queue", as the log shows it.
std::string_view name(Route route);

// Why a print attempt failed. text() is what the worker shows and reports.
struct PrintError {
    enum class Kind { NotConnected, AccessDenied, Other, NoTarget };

    Kind kind = Kind::Other;
    std::string detail;  // the USB layer's description (AccessDenied) or the whole text (Other)

    static PrintError not_connected() { return {Kind::NotConnected, {}}; }
    static PrintError access_denied(std::string description) { return {Kind::AccessDenied, std::move(description)}; }
    static PrintError other(std::string text) { return {Kind::Other, std::move(text)}; }
    static PrintError no_target() { return {Kind::NoTarget, {}}; }

    std::string text() const;

    bool operator==(const PrintError&) const = default;
};

}  // namespace workstation::printing
