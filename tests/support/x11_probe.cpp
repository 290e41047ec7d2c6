// Kept in a file of its own: Xlib's macros clash with the HTTP server's names and the test library's
// (its header comes before them).
#include "support/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <stdexcept>

namespace support::x11 {
namespace {

// Windows come and go while we look: a request about one that is gone fails, which is no error here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* display() {
    // Opened on the first call and shared by every probe in this process. The handler goes in
    // first because Xlib's default one ends the process on a protocol error.
    static Display* d = [] {
        XSetErrorHandler(ignore_errors);
        return XOpenDisplay(nullptr);
    }();
    if (!d) throw std::runtime_error("no X display");
    return d;
}

std::optional<long> window_pid(Display* d, Window w) {
    // With True the atom is only looked up, not created: None means that no client has named this
    // property yet, so no window can carry it.
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Success alone is not enough: a window without the property, or with one of another type,
    // also gives Success, but with no items.
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
        !data || n == 0) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib stores a 32-bit property item in a long, which has 8 bytes on 64-bit Linux, hence the
    // cast to long.
    long pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

std::string window_role(Display* d, Window w) {
    Atom role = XInternAtom(d, "WM_WINDOW_ROLE", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length is in 4-byte units, so up to 1024 bytes of the role are read. A window without a
    // role gives an empty string, which matches only an empty label.
    if (XGetWindowProperty(d, w, role, 0, 256, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
}

}  // namespace

// Looks at the root's direct children only, so a window placed inside another one, as a
// reparenting window manager does, is not found. The children come bottommost first: of several
// matches the lowest in the stack is returned.
unsigned long find_window(int pid, const std::string& label) {
    Display* d = display();
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    unsigned long found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        auto p = window_pid(d, children[i]);
        if (p && *p == pid && window_role(d, children[i]) == label) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

std::vector<unsigned long> windows_of(int pid) {
    Display* d = display();
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return {};
    std::vector<unsigned long> found;
    for (unsigned i = 0; i < n; ++i) {
        auto p = window_pid(d, children[i]);
        if (p && *p == pid) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

std::string title(unsigned long window) {
    Display* d = display();
    std::string out;
    // The second name is tried only when the first gives no text; format 8 makes the item count a
    // byte count.
    for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
        Atom atom = XInternAtom(d, name, True);
        if (atom == None) continue;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            data && format == 8)
            out.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        if (!out.empty()) break;
    }
    return out;
}

bool viewable(unsigned long window) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display(), window, &a)) return false;
    // IsViewable needs the window and all its ancestors to be mapped; a window mapped inside an
    // unmapped one does not count.
    return a.map_state == IsViewable;
}

int count_colour(unsigned long window, unsigned rgb) {
    Display* d = display();
    XWindowAttributes a;
    // The X server refuses to copy the image of a window that is not viewable, so such a window
    // counts as having no matching pixels.
    if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return 0;
    XImage* image = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    // Red is taken from bits 16 to 23, green from 8 to 15, blue from 0 to 7: 0x3366CC becomes 51,
    // 102, 204. Each channel may differ by at most 5, so a red of 46 to 56 matches and 57 does
    // not.
    int want[3] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
    int count = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            int got[3] = {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
            if (std::abs(got[0] - want[0]) < 6 && std::abs(got[1] - want[1]) < 6 && std::abs(got[2] - want[2]) < 6)
                ++count;
        }
    }
    XDestroyImage(image);
    return count;
}

std::optional<unsigned> pixel(unsigned long window, int x, int y) {
    Display* d = display();
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable || x >= a.width || y >= a.height)
        return std::nullopt;
    XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    // The mask drops what lies above the 24 colour bits, so that the value compares equal to a
    // plain 0xRRGGBB.
    unsigned value = static_cast<unsigned>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return value;
}

std::optional<std::pair<int, int>> size(unsigned long window) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display(), window, &a)) return std::nullopt;
    return std::make_pair(a.width, a.height);
}

std::optional<std::pair<int, int>> position(unsigned long window) {
    Display* d = display();
    int x = 0, y = 0;
    Window child;
    // Translates the window's own origin to root coordinates, since the x and y in its attributes
    // are relative to its parent.
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    return std::make_pair(x, y);
}

std::vector<unsigned long> cardinals(unsigned long window, const std::string& property) {
    Display* d = display();
    Atom atom = XInternAtom(d, property.c_str(), True);
    if (atom == None) return {};
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // Reads up to 1 << 20 items of 4 bytes, 4 MiB; a 48x48 icon takes 2 + 48 * 48 = 2306 items.
    if (XGetWindowProperty(d, window, atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32) {
        // Xlib hands 32-bit items over as longs.
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
}

void request_close(unsigned long window) {
    Display* d = display();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. The flush
    // below is needed because no reply is awaited and the request could otherwise stay in Xlib's
    // buffer.
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
}

}  // namespace support::x11
