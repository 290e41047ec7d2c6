#include "shell/print_line.h"

#include <glib-unix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace shell {
namespace {

// Random bytes as lower-case hexadecimal text, or empty when the system gives none.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return {};
    return fmt::format("{:02x}", fmt::join(random, ""));
}

// A page's or a document's number as the web process writes it: decimal digits only, within 64 bits.
bool read_id(std::string_view text, std::uint64_t& id) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, id);
    return !text.empty() && error == std::errc() && stop == end;
}

// Sends the one-byte answer; a peer that no longer reads is found out by the next read.
void send_answer(int fd, bool yes) {
    const char byte = yes ? '1' : '0';
    while (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

GSource* watch(int fd, GUnixFDSourceFunc callback, gpointer data, GMainContext* context) {
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // A descriptor's source calls back with its own signature, given as GLib's generic one.
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback)), data,
                          nullptr);
    g_source_attach(source, context);
    return source;
}

// Where the line's folder is made: the user's runtime folder when it is set (absolute), else the system's
// temporary folder. The folder itself is new, of a random name and closed to everyone else.
std::string folder_base() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime && g_path_is_absolute(runtime) && g_file_test(runtime, G_FILE_TEST_IS_DIR)) return runtime;
    return g_get_tmp_dir();
}

void unwatch(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

}  // namespace

PrintLine::PrintLine(Judge judge) : judge_(std::move(judge)) {}

PrintLine::~PrintLine() {
    while (!connections_.empty()) close(connections_.back().get());
    unwatch(listen_source_);
    if (listener_ >= 0) ::close(listener_);
    if (!address_.empty()) ::unlink(address_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    if (context_) g_main_context_unref(context_);
}

common::Status PrintLine::listen() {
    if (listener_ >= 0) return {};
    const std::string token = random_hex(16);
    if (token.empty()) return common::unexpected("no randomness for the print line");
    std::string folder = folder_base() + "/dovrel-print-XXXXXX";
    sockaddr_un a{};
    // The folder's name, "/line" and the terminating NUL must fit the socket's address.
    if (folder.size() + 6 > sizeof a.sun_path) folder = std::string(g_get_tmp_dir()) + "/dovrel-print-XXXXXX";
    if (folder.size() + 6 > sizeof a.sun_path) return common::unexpected("print line: the folder's path is too long");
    if (!g_mkdtemp_full(folder.data(), 0700)) return common::unexpected(fmt::format("print line: {}", std::strerror(errno)));
    const std::string address = folder + "/line";
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.c_str(), address.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(address.c_str());
        ::rmdir(folder.c_str());
        return common::unexpected(fmt::format("print line: {}", std::strerror(e)));
    }
    listener_ = fd;
    folder_ = folder;
    address_ = address;
    token_ = token;
    context_ = g_main_context_ref_thread_default();
    listen_source_ = watch(listener_, &on_listener, this, context_);
    return {};
}

gboolean PrintLine::on_listener(gint, GIOCondition, gpointer self) {
    static_cast<PrintLine*>(self)->accept_all();
    return G_SOURCE_CONTINUE;
}

void PrintLine::accept_all() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A process of another user is never heard, whatever it says; nor one more than a few web processes.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() ||
            connections_.size() >= CONNECTIONS_MAX) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->line = this;
        c->fd = fd;
        c->source = watch(fd, &on_readable, c.get(), context_);
        // Attached after the connection's own source, so that a token already there is read first.
        c->hello_timer = g_timeout_source_new(HELLO_WAIT_MS);
        g_source_set_callback(c->hello_timer, &on_hello_late, c.get(), nullptr);
        g_source_attach(c->hello_timer, context_);
        connections_.push_back(std::move(c));
    }
}

gboolean PrintLine::on_readable(gint, GIOCondition, gpointer connection) {
    auto* c = static_cast<Connection*>(connection);
    // The source goes with the connection: it must not be removed a second time by its return value.
    if (!c->line->read_from(*c)) c->line->close(c);
    return G_SOURCE_CONTINUE;
}

gboolean PrintLine::on_hello_late(gpointer connection) {
    auto* c = static_cast<Connection*>(connection);
    c->line->close(c);  // the timer goes with the connection, before its return value is looked at
    return G_SOURCE_CONTINUE;
}

bool PrintLine::read_from(Connection& c) {
    // Everything that has come is read and answered in this one turn, an end of the connection included: a
    // call whose "begin" came just before its process gave up on it is forgotten before any request of
    // WebKit's can be judged.
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (c.pending.size() >= LONGEST_LINE) return false;
                c.pending += buffer[i];
                continue;
            }
            const bool heard = answer(c, c.pending);
            c.pending.clear();
            if (!heard) return false;
        }
    }
}

bool PrintLine::answer(Connection& c, std::string_view line) {
    if (!c.heard) {
        c.heard = line.size() == 6 + token_.size() && line.substr(0, 6) == "hello " && line.substr(6) == token_;
        if (c.heard) unwatch(c.hello_timer);
        return c.heard;
    }
    const auto space = line.find(' ');
    const std::string_view verb = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::uint64_t page = 0;
    if (verb == "begin") {
        const auto gap = rest.find(' ');
        if (gap == std::string_view::npos || !read_id(rest.substr(0, gap), page)) return false;
        const bool allowed = judge_ && judge_(page, std::string(rest.substr(gap + 1)));
        if (allowed) c.calls[page].push_back(false);
        send_answer(c.fd, allowed);
        return true;
    }
    if (verb == "end") {
        // The page, then the document of a window.print().
        const auto gap = rest.find(' ');
        std::uint64_t document = 0;
        if (!read_id(rest.substr(0, gap), page)) return false;
        const bool held_if_none = gap != std::string_view::npos;
        if (held_if_none && !read_id(rest.substr(gap + 1), document)) return false;
        auto calls = c.calls.find(page);
        if (calls == c.calls.end()) return false;  // no call of that page is under way
        const bool requested = calls->second.back();
        calls->second.pop_back();
        if (calls->second.empty()) c.calls.erase(calls);
        if (held_if_none) {
            // WebKit held the print, or made it at once and so holds none of the document's any more.
            if (requested) release(c, page, document);
            else if (c.held_count < HELD_MAX && c.held[page].insert(document).second) ++c.held_count;
        }
        send_answer(c.fd, requested);
        return true;
    }
    if (verb == "drop") {
        const auto gap = rest.find(' ');
        std::uint64_t document = 0;
        if (gap == std::string_view::npos || !read_id(rest.substr(0, gap), page) ||
            !read_id(rest.substr(gap + 1), document))
            return false;
        send_answer(c.fd, release(c, page, document));
        return true;
    }
    return false;
}

bool PrintLine::release(Connection& c, std::uint64_t page, std::uint64_t document) {
    auto held = c.held.find(page);
    if (held == c.held.end() || held->second.erase(document) == 0) return false;
    if (held->second.empty()) c.held.erase(held);
    --c.held_count;
    return true;
}

bool PrintLine::take_request(std::uint64_t page) {
    for (auto& c : connections_) {
        auto calls = c->calls.find(page);
        if (calls == c->calls.end()) continue;
        auto innermost = calls->second.rbegin();
        if (*innermost) return false;
        *innermost = true;
        return true;
    }
    // Outside any call: a print that WebKit held, made as the document's loads ended. Which document's it
    // is, the request does not say; each holds one, and each of its requests takes one.
    for (auto& c : connections_) {
        auto held = c->held.find(page);
        if (held == c->held.end()) continue;
        release(*c, page, *held->second.begin());
        return true;
    }
    return false;
}

void PrintLine::close(Connection* c) {
    unwatch(c->source);
    unwatch(c->hello_timer);
    ::close(c->fd);
    std::erase_if(connections_, [c](const std::unique_ptr<Connection>& owned) { return owned.get() == c; });
}

}  // namespace shell
