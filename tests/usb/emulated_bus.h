// An emulated USB bus for the printer tests: umockdev provides the sysfs tree and the device nodes, and
// the ioctl handler plays the devices' side of usbfs (claims, control and bulk URBs). A program that uses
// it runs under umockdev-wrapper, which preloads umockdev before anything else starts.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <errno.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

namespace usb_rig {

// Bit 7 of the address gives the direction: 0x81 is IN, to the host, and 0x01 is OUT.
struct Endpoint {
    std::uint8_t address;
    std::uint16_t max_packet;
};

// One entry per alternate setting, so an interface with two settings takes two entries with the
// same number. Class 7 with subclass 1 is a printer.
struct Interface {
    std::uint8_t number;
    std::uint8_t cls, subclass;
    std::vector<Endpoint> endpoints;
    std::uint8_t alternate = 0;  // entries of one interface's alternate settings follow each other
};

// One emulated device: its descriptors, strings and how it answers.
struct Device {
    std::string port_path;  // sysfs name, "1-3"
    int devnum;
    std::uint16_t vendor, product;
    std::optional<std::string> manufacturer, product_name, serial;
    std::vector<Interface> interfaces;

    std::optional<std::string> device_id_reply;  // GET_DEVICE_ID answer (with its length bytes); none: stall
    int claim_errno = 0;                         // refuse the claim with this errno
    int bulk_status = 0;                         // URB status of bulk transfers (-EPIPE, -ENODEV, ...)
    bool bulk_hangs = false;                     // bulk transfers never complete
    std::size_t bulk_short_by = 0;               // bulk transfers complete this many bytes short
    // Counts from zero: with 2, the first two transfers succeed and the third is the first to go
    // wrong. It delays bulk_hangs in the same way.
    std::size_t bulk_fail_after = 0;             // bulk_status, bulk_short_by apply from this transfer on
    std::optional<int> current_alternate;        // the printer interface's setting as sysfs shows it

    // This path is also the key of every map in EmulatedBus, so two devices on one bus need
    // different numbers. Device 2 gives "/dev/bus/usb/001/002".
    std::string node() const { return fmt::format("/dev/bus/usb/001/{:03d}", devnum); }
};

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Builds the content of the sysfs descriptors file: the device descriptor, then the configuration
// with its interfaces and endpoints. The inner part is built first because the configuration
// header states the total length. One interface with two endpoints gives 9 + 9 + 2 * 7 = 32 bytes,
// after the 18 of the device.
inline std::vector<std::uint8_t> descriptors(const Device& d) {
    std::vector<std::uint8_t> config;
    for (const auto& i : d.interfaces) {
        std::vector<std::uint8_t> iface = {9, 4, i.number, i.alternate, static_cast<std::uint8_t>(i.endpoints.size()),
                                           i.cls, i.subclass, 2, 0};
        config.insert(config.end(), iface.begin(), iface.end());
        for (const auto& e : i.endpoints) {
            // A bulk endpoint; USB stores the packet size low byte first, so 512 becomes 0x00,
            // 0x02.
            std::vector<std::uint8_t> ep = {7, 5, e.address, 2, static_cast<std::uint8_t>(e.max_packet & 0xFF),
                                            static_cast<std::uint8_t>(e.max_packet >> 8), 0};
            config.insert(config.end(), ep.begin(), ep.end());
        }
    }
    const std::size_t total = 9 + config.size();
    std::uint8_t interfaces = 0;
    // Alternate settings belong to the same interface, so only the entries with setting 0 are
    // counted.
    for (const auto& i : d.interfaces) interfaces += i.alternate == 0;
    // String indexes 1, 2 and 3 are given even if the device has no such string. The handler
    // stalls requests for them; the texts are offered through sysfs alone.
    std::vector<std::uint8_t> out = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                     static_cast<std::uint8_t>(d.vendor & 0xFF), static_cast<std::uint8_t>(d.vendor >> 8),
                                     static_cast<std::uint8_t>(d.product & 0xFF), static_cast<std::uint8_t>(d.product >> 8),
                                     0x00, 0x01, 1, 2, 3, 1,
                                     9, 2, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8),
                                     interfaces, 1, 0, 0xC0, 50};
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

// What the handler saw of one device.
struct Seen {
    std::vector<std::uint16_t> device_id_requests;  // wIndex of each GET_DEVICE_ID
    std::vector<std::uint16_t> device_id_lengths;   // wLength of each
    std::vector<std::size_t> bulk_lengths;          // length of each bulk OUT transfer, in order
    std::vector<std::uint8_t> bulk_endpoints;
    std::string bytes;                              // everything written
    // Counts attempts, including those refused with claim_errno.
    int claims = 0;
    int opens = 0;
};

// Each URB is answered at submission but handed over later: submit puts it in ready_, or in
// flying_ if it hangs; a discard moves it from flying_ to ready_; reap takes it from there. Each
// queue entry owns one reference to its URB data.
class EmulatedBus {
public:
    EmulatedBus() {
        bed_ = umockdev_testbed_new();
        handler_ = umockdev_ioctl_base_new();
        // The callbacks get this object's address, so it has to stay in place while the handler is
        // in use.
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedBus::on_ioctl), this);
        g_signal_connect(handler_, "client-connected", G_CALLBACK(&EmulatedBus::on_connect), this);
    }
    ~EmulatedBus() {
        g_object_unref(bed_);
        g_object_unref(handler_);
        // A hung transfer that was never discarded still has its reference here.
        for (auto& [node, urbs] : flying_) {
            for (auto* u : urbs) g_object_unref(u);
        }
    }

    void add(const Device& d) {
        {
            // The lock ends before umockdev is called, because the callbacks take the same mutex.
            std::lock_guard lock(mutex_);
            devices_[d.node()] = d;
        }
        GError* error = nullptr;
        // The handler is attached before the device is added, so a program that opens the node at
        // once already gets answers.
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(bed_, d.node().c_str(), handler_, &error));
        // P is the sysfs path, N the node, E a udev property, A a text attribute and H a binary
        // one in hex. The escaped \\n reaches umockdev as two characters and ends the attribute's
        // value; a plain \n ends the line of the record.
        std::string record = fmt::format(
            "P: /devices/{0}\nN: bus/usb/001/{1:03d}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n"
            "E: DEVNUM={1:03d}\nE: DEVNAME=/dev/bus/usb/001/{1:03d}\nA: busnum=1\\n\nA: devnum={1}\\n\n"
            "A: speed=480\\n\nA: bConfigurationValue=1\\n\nH: descriptors={2}\n",
            d.port_path, d.devnum, hex(descriptors(d)));
        // A missing string leaves out the whole attribute, so readers find no file rather than an
        // empty one.
        if (d.manufacturer) record += fmt::format("A: manufacturer={}\\n\n", *d.manufacturer);
        if (d.product_name) record += fmt::format("A: product={}\\n\n", *d.product_name);
        if (d.serial) record += fmt::format("A: serial={}\\n\n", *d.serial);
        ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) << error->message;
        // The interface gets its own sysfs entry only when a test asks for it. The path is fixed
        // to configuration 1, interface 0, as in "1-1/1-1:1.0".
        if (d.current_alternate) {
            std::string iface = fmt::format(
                "P: /devices/{0}/{0}:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bAlternateSetting= {1}\\n\n",
                d.port_path, *d.current_alternate);
            ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, iface.c_str(), &error)) << error->message;
        }
    }

    // Takes away the sysfs device only; the record stays, so seen() still works afterwards.
    void remove(const Device& d) {
        umockdev_testbed_remove_device(bed_, ("/sys/devices/" + d.port_path).c_str());
    }

    // Returns a copy made under the lock, so later traffic does not change it. A device not used
    // yet gives an empty record.
    Seen seen(const Device& d) {
        std::lock_guard lock(mutex_);
        return seen_[d.node()];
    }

private:
    static void on_connect(UMockdevIoctlBase*, UMockdevIoctlClient* client, EmulatedBus* self) {
        std::lock_guard lock(self->mutex_);
        self->seen_[umockdev_ioctl_client_get_devnode(client)].opens++;
    }

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, EmulatedBus* self) {
        // Held for the whole request. handle, submit and reap rely on it and must not lock again,
        // as the mutex is not recursive.
        std::lock_guard lock(self->mutex_);
        return self->handle(client);
    }

    // TRUE means the request was completed here, exactly once on each such path; FALSE leaves it
    // to umockdev. A completion takes the return value and the errno.
    gboolean handle(UMockdevIoctlClient* client) {
        const std::string node = umockdev_ioctl_client_get_devnode(client);
        Device& dev = devices_[node];
        Seen& seen = seen_[node];
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (umockdev_ioctl_client_get_request(client)) {
            case USBDEVFS_GET_CAPABILITIES: {
                // The argument holds only a pointer, so the 32-bit word behind it is resolved
                // before it is written.
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
                *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
                g_object_unref(d);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_DISCONNECT_CLAIM:
            case USBDEVFS_CLAIMINTERFACE:
                seen.claims++;
                if (dev.claim_errno) {
                    umockdev_ioctl_client_complete(client, -1, dev.claim_errno);
                } else {
                    umockdev_ioctl_client_complete(client, 0, 0);
                }
                return TRUE;
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_CLEAR_HALT:
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                // The answer usbfs gives when no kernel driver is bound, so a client finds nothing
                // to detach.
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return TRUE;
            case USBDEVFS_SUBMITURB: return submit(client, arg, dev, seen, node);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: return reap(client, arg, node);
            case USBDEVFS_DISCARDURB: {
                auto& urbs = flying_[node];
                // The argument is the address of the URB in the client, which is how the held
                // transfer is found.
                const gulong addr = *reinterpret_cast<gulong*>(arg->data);
                for (auto it = urbs.begin(); it != urbs.end(); ++it) {
                    if ((*it)->client_addr == addr) {
                        auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
                        // A discarded URB is not dropped: it ends with -ENOENT and still has to be
                        // reaped, as on a real bus.
                        urb->status = -ENOENT;
                        ready_[node].push_back(*it);
                        urbs.erase(it);
                        umockdev_ioctl_client_complete(client, 0, 0);
                        return TRUE;
                    }
                }
                // Nothing held under that address, for instance because the transfer has already
                // completed.
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            default: return FALSE;
        }
    }

    // Decides the outcome of a transfer at once and queues it. The ioctl itself succeeds even if
    // the transfer fails; the client sees the failure in the URB status when it reaps.
    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Device& dev, Seen& seen,
                    const std::string& node) {
        UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        // A zero-length transfer has no buffer to resolve, so bytes may be null in the bulk
        // branches. A control URB has at least its 8 setup bytes.
        UMockdevIoctlData* buffer =
            urb->buffer_length > 0
                ? umockdev_ioctl_data_resolve(urb_data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb->buffer_length,
                                              nullptr)
                : nullptr;
        auto* bytes = buffer ? reinterpret_cast<std::uint8_t*>(buffer->data) : nullptr;
        bool hold = false;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // The setup packet is little-endian: bytes 00 01 give 0x0100. For GET_DEVICE_ID the
            // high byte is the interface and the low byte the alternate setting.
            const std::uint16_t index = bytes[4] | (bytes[5] << 8);
            const std::uint16_t length = bytes[6] | (bytes[7] << 8);
            // 0xA1 with request 0 is GET_DEVICE_ID. It is recorded before the answer is chosen, so
            // stalled requests are seen too.
            if (bytes[0] == 0xA1 && bytes[1] == 0) {
                seen.device_id_requests.push_back(index);
                seen.device_id_lengths.push_back(length);
            }
            if (bytes[0] == 0xA1 && bytes[1] == 0 && dev.device_id_reply) {
                // Never more than the host asked for: a 33-byte reply to a request for 20 is cut
                // to 20. The data follows the 8 setup bytes.
                const std::size_t n = std::min<std::size_t>(dev.device_id_reply->size(), length);
                std::memcpy(bytes + 8, dev.device_id_reply->data(), n);
                urb->actual_length = static_cast<int>(n);
                urb->status = 0;
            } else {
                urb->actual_length = 0;
                // A stall, which also answers any other control request.
                urb->status = -EPIPE;
            }
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
            // Taken before the push, so the first transfer has index 0. Failed and hung transfers
            // are recorded as well, but only accepted data goes into bytes.
            const std::size_t index = seen.bulk_lengths.size();
            seen.bulk_lengths.push_back(static_cast<std::size_t>(urb->buffer_length));
            seen.bulk_endpoints.push_back(urb->endpoint);
            const bool failing = index >= dev.bulk_fail_after;
            // If several faults are set, hanging wins over an error status, and that over a short
            // transfer.
            if (dev.bulk_hangs && failing) {
                hold = true;
            } else if (dev.bulk_status && failing) {
                urb->actual_length = 0;
                urb->status = dev.bulk_status;
            } else if (dev.bulk_short_by && failing) {
                // With bulk_short_by 4, 10 bytes become 6 and 3 become 0. The status stays 0, so
                // only the length shows the loss.
                const int taken = std::max(0, urb->buffer_length - static_cast<int>(dev.bulk_short_by));
                if (bytes) seen.bytes.append(reinterpret_cast<const char*>(bytes), taken);
                urb->actual_length = taken;
                urb->status = 0;
            } else {
                if (bytes) seen.bytes.append(reinterpret_cast<const char*>(bytes), urb->buffer_length);
                urb->actual_length = urb->buffer_length;
                urb->status = 0;
            }
        } else {
            // Bulk IN and other transfer types are not emulated. No queue takes the URB here, so
            // both references are released.
            if (buffer) g_object_unref(buffer);
            g_object_unref(urb_data);
            return FALSE;
        }
        // Only the buffer is released; the reference to urb_data passes to the queue.
        if (buffer) g_object_unref(buffer);
        (hold ? flying_[node] : ready_[node]).push_back(urb_data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, const std::string& node) {
        auto& ready = ready_[node];
        // Both reap requests answer EAGAIN instead of waiting. A wait here would hold the mutex
        // and keep out the discard that could end a hung transfer.
        if (ready.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        UMockdevIoctlData* urb_data = ready.front();
        ready.pop_front();
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        // The client passed the address of a pointer; it receives the URB that finished first.
        umockdev_ioctl_data_set_ptr(ptr, 0, urb_data);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(ptr);
        g_object_unref(urb_data);
        return TRUE;
    }

    UMockdevTestbed* bed_;
    UMockdevIoctlBase* handler_;
    // Guards the four maps below, which the tests and the callbacks share.
    std::mutex mutex_;
    std::map<std::string, Device> devices_;
    std::map<std::string, Seen> seen_;
    std::map<std::string, std::deque<UMockdevIoctlData*>> flying_;  // held until discarded
    std::map<std::string, std::deque<UMockdevIoctlData*>> ready_;   // completed, waiting to be reaped
};

// The length comes first, high byte first, and counts its own two bytes: 31 characters give 33, so
// the reply starts with 0x00, 0x21.
inline std::string id_reply(std::string_view text) {
    const std::size_t n = text.size() + 2;
    std::string reply{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    return reply.append(text);
}

// The IN endpoint is listed before the OUT one, so code that takes the first endpoint picks the
// wrong one.
inline Device plain_printer() {
    Device d{"1-1", 2, 0x04B8, 0x0E15, "Exa", "P1", "X9", {{0, 7, 1, {{0x81, 512}, {0x01, 512}}}}};
    d.device_id_reply = id_reply("MFG:Exa Print;MDL:EXA P1;SN:77;");
    return d;
}

// The printer is interface 1, behind a vendor-specific one, so its number cannot be assumed to be
// 0. The serial number appears only in the device ID, which uses the long key names.
inline Device composite_printer() {
    Device d{"1-2", 3, 0x1234, 0x5678, "Maker", "Combo", std::nullopt,
             {{0, 0xFF, 0, {{0x83, 64}}}, {1, 7, 1, {{0x82, 64}, {0x02, 64}}}}};
    d.device_id_reply = id_reply("MANUFACTURER:Maker;MODEL:Combo 2;SERN:C-1;");
    return d;
}

// Both interfaces have a bulk OUT endpoint, so that alone does not mark a printer either.
inline Device not_a_printer() {
    // A printer-class interface of subclass 2 does not make a printer.
    return {"1-3", 4, 0x0BDA, 0x0129, "Reader", "Card", "R1", {{0, 7, 2, {{0x01, 64}}}, {1, 8, 6, {{0x02, 512}}}}};
}

// A printer with a single OUT endpoint and no device ID: GET_DEVICE_ID stalls, which leaves only
// the sysfs strings to describe it.
inline Device stalling_printer() {
    Device d{"1-4", 5, 0x03F0, 0x0517, "HQ", "Laser", std::nullopt, {{0, 7, 1, {{0x01, 64}}}}};
    d.device_id_reply.reset();
    return d;
}

}  // namespace usb_rig
