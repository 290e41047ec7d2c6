/*
 * Finds the printers on the USB bus and writes raw job bytes to one of them. Listing and writing
 * each enumerate the bus through a new Bus and name a device by its port path, which leads to its
 * sysfs strings and, hashed, gives its location. A listed printer holds no libusb object, so
 * write() must find the device again by location and compare its identity before opening and
 * claiming it. The job is then cut by transfer_lengths() and sent by send() one transfer after the
 * other, the first failure ending it. libusb's enumerate, open and claim errors become print
 * errors in os_error(), while transfer failures become plain texts.
 */
#include "workstation/printing/usb_linux.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <libusb.h>

#include "workstation/printing/ieee1284.h"

namespace workstation::printing::usb_linux {
namespace {

constexpr std::uint8_t PRINTER_CLASS = 7;
constexpr std::uint8_t PRINTER_SUBCLASS = 1;
// Ends with a slash because folder names are appended to it directly.
constexpr char SYSFS_DEVICES[] = "/sys/bus/usb/devices/";

struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
// The 1 also drops the list's reference on each device, so a device pointer taken from the list
// may be used only while the list lives, unless a handle keeps the device.
struct DeviceListDeleter {
    void operator()(libusb_device** l) const { libusb_free_device_list(l, 1); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
// libusb forbids freeing a transfer still in flight; send() therefore leaves its loop only after
// completion.
struct TransferDeleter {
    void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;
using Config = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

std::string describe(int libusb_error) { return libusb_strerror(libusb_error); }

// A fresh context and the devices it enumerated. Every call enumerates anew: nothing is kept between
// listings, and two threads never share a context.
struct Bus {
    // Members are destroyed in reverse order, so the device list is freed before the context it
    // came from is closed.
    Context context;
    std::unique_ptr<libusb_device*, DeviceListDeleter> list;
    // A view into the array that list owns. Moving a Bus keeps it valid, because the array itself
    // stays where it is.
    std::span<libusb_device*> devices;

    // The error is libusb's code.
    static common::Expected<Bus, int> enumerate() {
        libusb_context* raw = nullptr;
        int r = libusb_init(&raw);
        if (r != 0) return common::unexpected(r);
        // The context gets its owner before the device list is asked for, so a failing list call
        // still closes it.
        Bus bus;
        bus.context.reset(raw);
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(raw, &list);
        // A negative count is a libusb error code.
        if (n < 0) return common::unexpected(static_cast<int>(n));
        bus.list.reset(list);
        bus.devices = std::span(list, static_cast<std::size_t>(n));
        return bus;
    }
};

// "bus-port.port...", the device's folder name in sysfs; none for a root hub.
std::optional<std::string> port_path(libusb_device* device) {
    // USB allows at most seven ports in a chain, so eight entries hold every path.
    std::array<std::uint8_t, 8> ports{};
    int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (n <= 0) return std::nullopt;
    // Bus 1 with ports 4 and 2 gives "1-4.2": a dash after the bus, dots between the ports.
    std::string path = fmt::format("{}-{}", libusb_get_bus_number(device), ports[0]);
    for (int i = 1; i < n; ++i) path += fmt::format(".{}", ports[static_cast<std::size_t>(i)]);
    return path;
}

// A sysfs attribute as the kernel shows it, without the line end it adds; none when absent.
std::optional<std::string> read_attribute(const std::string& path) {
    // The "e" closes the file on exec, so a child process started meanwhile does not inherit it.
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    std::string value;
    std::array<char, 512> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        value.append(buf.data(), n);
        // Caps what one attribute can take: the size grows in steps of at most 512, so the value
        // ends at 66048 bytes or less. A capped value is returned cut, not treated as a failure.
        if (value.size() > 65536) break;
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    // Removes one line end only; other blanks stay. An attribute that is present but empty gives
    // an empty string, which differs from none.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

struct Strings {
    std::optional<std::string> manufacturer, product, serial;
};

// list() and write() both read the serial here, so write() compares like with like: the same
// untrimmed text, or none on both sides when the attribute is absent.
Strings read_strings(const std::string& path) {
    const std::string dir = SYSFS_DEVICES + path + "/";
    return {read_attribute(dir + "manufacturer"), read_attribute(dir + "product"), read_attribute(dir + "serial")};
}

// Falls back to the first configuration when the active one cannot be had, for instance on an
// unconfigured device. The interface and endpoint pointers found later point into this descriptor,
// so the Config must outlive them.
Config config_of(libusb_device* device) {
    libusb_config_descriptor* c = nullptr;
    if (libusb_get_active_config_descriptor(device, &c) != 0 && libusb_get_config_descriptor(device, 0, &c) != 0) {
        return nullptr;
    }
    return Config(c);
}

// The first interface of class 7, subclass 1 in the device's interface list.
const libusb_interface* printer_interface(const libusb_config_descriptor& config) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& iface = config.interface[i];
        // Without this check altsetting[0] would be read from an empty array.
        if (iface.num_altsetting < 1) continue;
        // The first alternate setting alone decides the class; the protocol is not looked at, and
        // current_setting() later picks the setting to write to.
        const libusb_interface_descriptor& alt = iface.altsetting[0];
        if (alt.bInterfaceClass == PRINTER_CLASS && alt.bInterfaceSubClass == PRINTER_SUBCLASS) return &iface;
    }
    return nullptr;
}

// The IEEE 1284 device identifier, or none when the device cannot be opened or does not answer.
std::optional<std::string> read_device_id(libusb_device* device, std::uint8_t interface_number) {
    libusb_device_handle* raw = nullptr;
    if (libusb_open(device, &raw) != 0) return std::nullopt;
    Handle handle(raw);
    // The request carries the interface number in the high byte of its index and alternate setting
    // 0 in the low byte: interface 2 gives 0x0200. At most 1024 bytes of reply are taken.
    std::array<unsigned char, 1024> reply{};
    // 0xA1: device to host, class request, interface recipient; request 0 is GET_DEVICE_ID.
    int n = libusb_control_transfer(handle.get(), 0xA1, 0, 0, static_cast<std::uint16_t>(interface_number << 8),
                                    reply.data(), static_cast<std::uint16_t>(reply.size()),
                                    static_cast<unsigned>(DEVICE_ID_WAIT.count()));
    // Only the bytes that arrived are passed on, not the zeros left in the rest of the buffer.
    if (n < 0) return std::nullopt;
    return ieee1284::from_wire(std::span(reply.data(), static_cast<std::size_t>(n)));
}

// The interface's current alternate setting as the kernel reports it; the first one when unknown.
const libusb_interface_descriptor& current_setting(const libusb_interface& iface, const std::string& path,
                                                   std::uint8_t config_value) {
    // For device "1-4", configuration 1 and interface 0 the attribute read is
    // /sys/bus/usb/devices/1-4:1.0/bAlternateSetting. The returned reference points into the
    // configuration descriptor.
    const libusb_interface_descriptor& first = iface.altsetting[0];
    auto value = read_attribute(fmt::format("{}{}:{}.{}/bAlternateSetting", SYSFS_DEVICES, path, config_value,
                                            first.bInterfaceNumber));
    if (!value) return first;
    // atoi skips leading blanks and gives 0 for text that is no number.
    int current = std::atoi(value->c_str());
    for (int i = 0; i < iface.num_altsetting; ++i) {
        if (iface.altsetting[i].bAlternateSetting == current) return iface.altsetting[i];
    }
    return first;
}

// The top bit of the address is the direction: 0x02 is OUT, 0x82 is IN and passed over. The first
// match wins; null when the setting has none.
const libusb_endpoint_descriptor* bulk_out_endpoint(const libusb_interface_descriptor& setting) {
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = setting.endpoint[i];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK &&
            (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT) {
            return &ep;
        }
    }
    return nullptr;
}

// The cast shows a negative code as its 32-bit pattern: LIBUSB_ERROR_NO_MEM, -11, appears as
// 0xfffffff5.
std::string unknown_error(int code) {
    return fmt::format("unknown (error 0x{:08x})", static_cast<std::uint32_t>(code));
}

// The text of a transfer that libusb refused to submit.
std::string submit_error_text(int code) {
    switch (code) {
        case LIBUSB_ERROR_NO_DEVICE: return "device disconnected";
        case LIBUSB_ERROR_PIPE: return "endpoint stalled";
        case LIBUSB_ERROR_TIMEOUT: return "write timeout";
        case LIBUSB_ERROR_IO: return "hardware fault or protocol violation";
        case LIBUSB_ERROR_INVALID_PARAM:
        case LIBUSB_ERROR_NOT_SUPPORTED: return "invalid or unsupported argument";
        default: return unknown_error(code);
    }
}

// Called by libusb from its event handling once the transfer has ended, in whatever way. It only
// sets the flag send() waits on; the result is read from the transfer's status.
void LIBUSB_CALL transfer_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Submits one bulk OUT transfer and waits for it; none on success, else the failure's text.
std::optional<std::string> send(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint,
                                const unsigned char* data, std::size_t length, std::chrono::milliseconds wait) {
    std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
    if (!transfer) return unknown_error(LIBUSB_ERROR_NO_MEM);
    int done = 0;
    // libusb only reads an OUT transfer's buffer.
    libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, const_cast<unsigned char*>(data),
                              static_cast<int>(length), transfer_done, &done, static_cast<unsigned>(wait.count()));
    int r = libusb_submit_transfer(transfer.get());
    // A refused transfer never calls back, so waiting for the flag would not end.
    if (r != 0) return submit_error_text(r);
    bool cancelled = false;
    // The callback writes to the local flag, so returning before it is set would leave libusb a
    // pointer into a dead stack frame.
    while (!done) {
        // Given the flag, libusb returns at once when the transfer has already completed instead
        // of waiting for another event.
        r = libusb_handle_events_completed(context, &done);
        // The transfer must complete before its memory goes; a broken event loop cancels it, which
        // completes it on the next pass.
        if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED && !cancelled) {
            libusb_cancel_transfer(transfer.get());
            cancelled = true;
        }
    }
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            // A transfer can complete with fewer bytes than asked for, which counts as a failure
            // here. A zero-length transfer passes with 0 equal to 0.
            if (static_cast<std::size_t>(transfer->actual_length) != length) {
                return std::string("hardware fault or protocol violation");
            }
            return std::nullopt;
        case LIBUSB_TRANSFER_TIMED_OUT: return std::string("write timeout");
        case LIBUSB_TRANSFER_CANCELLED: return std::string("transfer was cancelled");
        case LIBUSB_TRANSFER_STALL: return std::string("endpoint stalled");
        case LIBUSB_TRANSFER_NO_DEVICE: return std::string("device disconnected");
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_OVERFLOW: return std::string("hardware fault or protocol violation");
    }
    // Reached only by a status value the switch does not list.
    return unknown_error(static_cast<int>(transfer->status));
}

// Releases the claimed interface (libusb then gives it back to its kernel driver).
struct Claim {
    libusb_device_handle* handle;
    int number;
    ~Claim() { libusb_release_interface(handle, number); }
};

}  // namespace

std::string bus_state() {
    std::vector<std::string> entries;
    if (DIR* dir = opendir(SYSFS_DEVICES)) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Interfaces ("1-4:1.0") come and go with their device.
            if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
            const std::string path = SYSFS_DEVICES + name;
            // A device plugged in again at the same port turns "1-4 1 7" into "1-4 1 8", so the
            // text differs although the folder name does not. The "-" keeps the line's shape when
            // an attribute is gone.
            entries.push_back(fmt::format("{} {} {}", name, read_attribute(path + "/busnum").value_or("-"),
                                          read_attribute(path + "/devnum").value_or("-")));
        }
        closedir(dir);
    }
    // readdir promises no order; unsorted, an unchanged bus could give a different text.
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (const auto& e : entries) state += e + "\n";
    return state;
}

common::Expected<std::vector<UsbPrinter>> list(bool device_ids) {
    auto bus = Bus::enumerate();
    if (!bus) return common::unexpected(describe(bus.error()));
    std::vector<UsbPrinter> printers;
    for (libusb_device* device : bus->devices) {
        Config config = config_of(device);
        if (!config) continue;
        const libusb_interface* iface = printer_interface(*config);
        if (!iface) continue;
        auto path = port_path(device);
        // Without a port path there is neither a location nor a sysfs folder to read.
        if (!path) continue;
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(device, &desc) != 0) continue;

        UsbPrinter printer;
        auto strings = read_strings(*path);
        printer.location = location_of(*path);
        printer.serial = std::move(strings.serial);
        printer.manufacturer = std::move(strings.manufacturer);
        printer.product = std::move(strings.product);
        printer.vendor_id = desc.idVendor;
        printer.product_id = desc.idProduct;
        if (device_ids) printer.device_id = read_device_id(device, iface->altsetting[0].bInterfaceNumber);
        // Computed after the identifier, which supplies the serial when USB has none. The key of
        // such a printer can therefore differ between a listing with identifiers and one without.
        printer.key = device_key(printer.vendor_id, printer.product_id, printer.serial, printer.device_id);
        printers.push_back(std::move(printer));
    }
    return printers;
}

common::Expected<void, PrintError> write(const UsbPrinter& printer, std::span<const unsigned char> bytes,
                                         std::chrono::milliseconds wait) {
    // Declared first so that it is destroyed last: the handle and the claim below need the context
    // open.
    auto bus = Bus::enumerate();
    if (!bus) return common::unexpected(os_error(bus.error()));
    libusb_device* device = nullptr;
    std::string path;
    for (libusb_device* d : bus->devices) {
        auto p = port_path(d);
        if (p && location_of(*p) == printer.location) {
            device = d;
            path = *p;
            break;
        }
    }
    if (!device) return common::unexpected(PrintError::not_connected());

    // Whatever sits at the location must still be the chosen printer: another device plugged into the
    // same port never receives the job.
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != 0 || desc.idVendor != printer.vendor_id ||
        desc.idProduct != printer.product_id || read_strings(path).serial != printer.serial) {
        return common::unexpected(PrintError::not_connected());
    }
    // Kept to the end of the function, because iface and endpoint point into it.
    Config config = config_of(device);
    const libusb_interface* iface = config ? printer_interface(*config) : nullptr;
    if (!iface) return common::unexpected(PrintError::not_connected());
    const int number = iface->altsetting[0].bInterfaceNumber;

    libusb_device_handle* raw = nullptr;
    if (int r = libusb_open(device, &raw); r != 0) return common::unexpected(os_error(r));
    Handle handle(raw);
    // Must precede the claim, which then detaches a kernel driver holding the interface. The
    // result is not checked: if the driver stays, the claim fails and its error is returned.
    libusb_set_auto_detach_kernel_driver(handle.get(), 1);
    if (int r = libusb_claim_interface(handle.get(), number); r != 0) return common::unexpected(os_error(r));
    // Declared after the handle, so on every return the interface is released while the handle is
    // still open.
    Claim claim{handle.get(), number};

    // Read after the claim, so the setting is the one in force once the kernel driver has let go
    // of the interface.
    const libusb_endpoint_descriptor* endpoint =
        bulk_out_endpoint(current_setting(*iface, path, config->bConfigurationValue));
    if (!endpoint) return common::unexpected(PrintError::other("the printer has no bulk OUT endpoint"));
    // The low 11 bits hold the packet size; the bits above them have other uses and would inflate
    // it.
    const unsigned max_packet = endpoint->wMaxPacketSize & 0x7FF;

    std::size_t offset = 0;
    for (std::size_t length : transfer_lengths(bytes.size(), max_packet)) {
        auto failure = send(bus->context.get(), handle.get(), endpoint->bEndpointAddress, bytes.data() + offset,
                            length, wait);
        // Transfers that went out before the failure are not taken back, so the printer may hold
        // part of the job.
        if (failure) return common::unexpected(PrintError::other(std::move(*failure)));
        offset += length;
    }
    return {};
}

PrintError os_error(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_NO_DEVICE: return PrintError::not_connected();
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_ACCESS: return PrintError::access_denied(describe(libusb_error));
        default: return PrintError::other(describe(libusb_error));
    }
}

// Rounds 4096 up to whole packets: 512 gives 8 packets or 4096 bytes, 1000 gives 5 packets or
// 5000. A size of 0 counts as 1, which avoids a division by zero.
std::size_t transfer_size(unsigned max_packet) {
    const std::size_t packet = std::max(max_packet, 1u);
    const std::size_t packets = std::max<std::size_t>((4096 + packet - 1) / packet, 1);
    return packets * packet;
}

// With 512-byte packets, 10000 bytes give 4096, 4096, 1808, and 8192 bytes give 4096, 4096, 0. The
// lengths add up to total, which write() relies on for its offset.
std::vector<std::size_t> transfer_lengths(std::size_t total, unsigned max_packet) {
    const std::size_t packet = std::max(max_packet, 1u);
    const std::size_t size = transfer_size(max_packet);
    std::vector<std::size_t> lengths;
    // Room for a partial last transfer and the zero-length one besides the full ones.
    lengths.reserve(total / size + 2);
    for (std::size_t left = total; left > 0;) {
        std::size_t n = std::min(left, size);
        lengths.push_back(n);
        left -= n;
    }
    // A packet shorter than the maximum marks the end of bulk data. 1808 leaves a short packet of
    // 272 bytes, but 4096 ends on a full one and needs the empty transfer.
    if (lengths.empty() || lengths.back() % packet == 0) lengths.push_back(0);
    return lengths;
}

std::string location_of(std::string_view port_path) {
    // FNV-1a: the port path itself is longer than 32 bits can hold for deep hub chains.
    std::uint32_t h = 2166136261u;
    // Bytes are taken as unsigned, so none is sign-extended into the hash, and the product wraps
    // modulo 2^32 as FNV-1a requires.
    for (unsigned char c : port_path) {
        h ^= c;
        h *= 16777619u;
    }
    return fmt::format("{:08x}", h);
}

}  // namespace workstation::printing::usb_linux
