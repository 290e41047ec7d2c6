// USB printers through libusb-1.0: listing the printer-class devices (names from sysfs, so a listing
// opens nothing unless device identifiers are asked for) and raw writes to a printer's bulk OUT endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "workstation/printing/printer.h"

namespace workstation::printing::usb_linux {

// How long one GET_DEVICE_ID request and one bulk transfer may take.
inline constexpr std::chrono::milliseconds DEVICE_ID_WAIT{2000};
inline constexpr std::chrono::milliseconds TRANSFER_WAIT{30000};

// The printers now attached, in the order libusb enumerates them. With device_ids, each printer is
// opened for one GET_DEVICE_ID request; a printer that does not answer is listed without identifier.
// The error is libusb's description of an enumeration failure.
common::Expected<std::vector<UsbPrinter>> list(bool device_ids);

// What sysfs shows of the USB devices attached: each device of /sys/bus/usb/devices with its bus and device
// numbers. It changes when a device is plugged in, removed or plugged in again (a new device number), so a
// watcher lists again only then; reading it starts no libusb context (whose start costs a thread, a udev
// monitor and a scan). Empty when nothing is attached or sysfs shows no USB bus.
std::string bus_state();

// Writes all bytes to the printer's first bulk OUT endpoint, a transfer of about 4 KiB at a time, each
// waited for at most `wait`. The device at the printer's location must still have the printer's vendor,
// product and serial, else the printer counts as not connected.
common::Expected<void, PrintError> write(const UsbPrinter& printer, std::span<const unsigned char> bytes,
                                         std::chrono::milliseconds wait = TRANSFER_WAIT);

// The print error of a libusb error code: gone (NotConnected), busy or no permission (AccessDenied),
// anything else (Other), with libusb's description.
PrintError os_error(int libusb_error);

// Bytes per transfer for an endpoint's maximum packet size: whole packets covering 4096 bytes.
std::size_t transfer_size(unsigned max_packet);

// The lengths of the transfers that write `total` bytes, in order, ending with a zero-length transfer
// when the last one is a whole number of packets (or there were no bytes at all).
std::vector<std::size_t> transfer_lengths(std::size_t total, unsigned max_packet);

// The location of a device from its port path ("1-4.2"): 8 lower-case hex digits that stay the same
// while the device stays plugged in at that place.
std::string location_of(std::string_view port_path);

}  // namespace workstation::printing::usb_linux
