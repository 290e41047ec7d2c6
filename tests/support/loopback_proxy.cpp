/*
 * Plays a SOCKS5 and HTTP proxy on one loopback port and notes what each client asked for.
 * Whatever target is named, the connection goes to the one upstream port given at construction, so
 * made-up host names work in tests. An acceptor thread gives each client a thread running
 * `State::serve`, which reads the request, records it, connects upstream and then copies bytes
 * with `splice`. Open sockets are listed in `State`, so that the destructor can wake threads
 * blocked on them and join them all.
 */
#include "loopback_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace support {

struct LoopbackProxy::State {
    std::uint16_t upstream = 0;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;  // guards everything below
    std::vector<std::thread> connections;
    std::set<int> open;  // sockets of connections under way, shut down to end them
    std::vector<ProxiedRequest> requests;

    void record(ProxiedRequest r) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(r));
    }
    // A socket counted as open until `close_socket`; -1 when the proxy is stopping.
    int track(int fd) {
        std::lock_guard lock(mutex);
        // The destructor sets `stopping` under this same mutex. A socket is thus either listed in
        // time to be shut down there or closed here; none slips between.
        if (stopping) {
            ::close(fd);
            return -1;
        }
        open.insert(fd);
        return fd;
    }
    void close_socket(int fd) {
        if (fd < 0) return;
        // Erasing and closing happen under one lock. Otherwise the number could be reused by a new
        // socket while still listed, or the destructor could shut down a descriptor already
        // closed.
        std::lock_guard lock(mutex);
        open.erase(fd);
        ::close(fd);
    }
    // Gives -1 when the connection fails and also when the proxy is stopping; `serve` treats both
    // as an unreachable upstream.
    int connect_upstream() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(upstream);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return track(fd);
    }
    void serve(int client);
};

namespace {

// `recv` may deliver less than asked for, so it is repeated until `n` bytes are in. An end of the
// stream before that counts as failure.
bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test program.
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}
bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// An empty result means either a failed read or `n` of 0. `serve` does not tell them apart here:
// after a broken connection, a later read or write fails and ends it.
std::string read_bytes(int fd, std::size_t n) {
    std::string s(n, '\0');
    if (!read_exact(fd, s.data(), n)) return {};
    return s;
}

// Copies both ways until both sides have ended their sending.
void splice(int a, int b) {
    bool a_open = true, b_open = true;
    char buffer[16384];
    while (a_open || b_open) {
        // A side that has ended its sending is left out (a negative descriptor), or its hang-up would spin.
        pollfd fds[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t got = recv(from, buffer, sizeof buffer, 0);
            if (got <= 0 || !write_all(to, buffer, static_cast<std::size_t>(got))) {
                if (got > 0) return;  // the other side is gone
                // Only the one direction is ended, so a client that has finished sending still
                // receives the rest of the reply. The destructor's shutdown makes both reads
                // return 0 and so ends the loop too.
                shutdown(to, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
            }
        }
    }
}

// The value of a header in a request head, names compared without case.
std::optional<std::string> header_of(const std::string& head, const std::string& name) {
    // Starting at the first line break skips the request line. For "Proxy-Authorization: Basic x"
    // the name has 19 characters, so the colon is looked for at index 19 and the value starts at
    // 21, after the space.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            std::size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace

// Owns `client` and the upstream socket: each way out must go through `close_socket`, or the
// descriptor stays open and listed.
void LoopbackProxy::State::serve(int client) {
    int upstream_fd = -1;
    unsigned char version = 0;
    // The first byte is only peeked at, so both branches still read their request from the start.
    // A SOCKS5 greeting begins with the byte 5, an HTTP request with the letters of its method.
    if (recv(client, &version, 1, MSG_PEEK) == 1 && version == 5) {
        unsigned char greeting[2];
        if (!read_exact(client, greeting, 2)) return close_socket(client);
        const std::string methods = read_bytes(client, greeting[1]);
        ProxiedRequest r{"socks5", "", std::nullopt, std::nullopt};
        // Method 2 is the login by user name and password. It is chosen whenever the client offers
        // it, so that a login the client holds gets sent and recorded; otherwise method 0, no
        // login, is answered.
        const bool login = methods.find('\x02') != std::string::npos;
        const unsigned char chosen[2] = {5, static_cast<unsigned char>(login ? 2 : 0)};
        if (!write_all(client, chosen, 2)) return close_socket(client);
        if (login) {
            unsigned char v = 0, n = 0;
            if (!read_exact(client, &v, 1) || !read_exact(client, &n, 1)) return close_socket(client);
            std::string user = read_bytes(client, n);
            if (!read_exact(client, &n, 1)) return close_socket(client);
            std::string password = read_bytes(client, n);
            // The login is noted but not checked: whatever the client sends is answered with
            // success, and the test compares the values itself.
            r.socks_login.emplace(std::move(user), std::move(password));
            const unsigned char ok[2] = {1, 0};
            if (!write_all(client, ok, 2)) return close_socket(client);
        }
        // Four bytes: version, command, a reserved one and the address type. Only the type is
        // looked at, as it decides how long the address is: 4 bytes for IPv4, a length byte and a
        // name, or 16 bytes for IPv6.
        unsigned char request[4];
        if (!read_exact(client, request, 4)) return close_socket(client);
        std::string host;
        if (request[3] == 1) {
            unsigned char ip[4];
            if (!read_exact(client, ip, 4)) return close_socket(client);
            char text[INET_ADDRSTRLEN];
            host = inet_ntop(AF_INET, ip, text, sizeof text);
        } else if (request[3] == 3) {
            unsigned char n = 0;
            if (!read_exact(client, &n, 1)) return close_socket(client);
            host = read_bytes(client, n);
        } else if (request[3] == 4) {
            unsigned char ip[16];
            if (!read_exact(client, ip, 16)) return close_socket(client);
            char text[INET6_ADDRSTRLEN];
            host = std::string("[") + inet_ntop(AF_INET6, ip, text, sizeof text) + "]";
        }
        unsigned char port[2];
        if (!read_exact(client, port, 2)) return close_socket(client);
        // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
        r.target = host + ":" + std::to_string(port[0] << 8 | port[1]);
        // Recording precedes connecting, so a request shows up even if the upstream cannot be
        // reached.
        record(std::move(r));
        upstream_fd = connect_upstream();
        const unsigned char reply[10] = {5, static_cast<unsigned char>(upstream_fd < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
        if (write_all(client, reply, sizeof reply) && upstream_fd >= 0) splice(client, upstream_fd);
    } else {
        // An HTTP request head, up to its blank line.
        std::string head;
        // Reading byte by byte stops exactly after the blank line. A larger read could swallow the
        // start of a body or of tunnelled data, which `splice` has to find still in the socket. A
        // head without an end is given up at 65536 bytes.
        char c;
        while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) head += c;
        // Without any space `first_space` is npos, and adding 1 wraps it to 0; the second search
        // then finds nothing either, and the check below turns the request away.
        const std::size_t first_space = head.find(' '), second_space = head.find(' ', first_space + 1);
        if (head.find("\r\n\r\n") == std::string::npos || second_space == std::string::npos) return close_socket(client);
        const std::string method = head.substr(0, first_space);
        const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
        record({method == "CONNECT" ? "connect" : "http", target, header_of(head, "Proxy-Authorization"), std::nullopt});
        upstream_fd = connect_upstream();
        if (upstream_fd < 0) {
            write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (method == "CONNECT") {
            if (write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) splice(client, upstream_fd);
        } else {
            // To the service in origin form, without the proxy's own headers, and for this one request: the
            // service closes the connection after its reply, so the next request comes through here again.
            const std::size_t path = target.find('/', target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
            std::string forwarded = method + " " + (path == std::string::npos ? "/" : target.substr(path)) +
                                    head.substr(second_space, head.find("\r\n") - second_space) + "\r\n";
            // The loop stops at the line break before the blank line, which is therefore not
            // copied; it is added below, after the proxy's own Connection header.
            for (std::size_t at = head.find("\r\n"); at + 4 < head.size();) {
                const std::size_t end = head.find("\r\n", at + 2);
                const std::string line = head.substr(at + 2, end - at - 2);
                at = end;
                // This drops Proxy-Authorization among others, so the proxy's login does not reach
                // the service.
                if (strncasecmp(line.c_str(), "Proxy-", 6) == 0 || strncasecmp(line.c_str(), "Connection:", 11) == 0) continue;
                forwarded += line + "\r\n";
            }
            forwarded += "Connection: close\r\n\r\n";
            // Only the head was rewritten. A request body, if there is one, is still unread and
            // goes up through `splice`.
            if (write_all(upstream_fd, forwarded)) splice(client, upstream_fd);
        }
    }
    close_socket(upstream_fd);
    close_socket(client);
}

LoopbackProxy::LoopbackProxy(std::uint16_t upstream_port) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.upstream = upstream_port;
    s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port is left at 0, so the system picks a free one, and `getsockname` tells which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.listener < 0 || bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s.listener, 16) != 0 || getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (s.listener >= 0) ::close(s.listener);
        throw std::runtime_error("cannot listen for the loopback proxy");
    }
    s.port = ntohs(addr.sin_port);
    // The threads hold a plain reference to the state. It stays valid because the destructor joins
    // them before `state_` is released.
    s.acceptor = std::thread([&s] {
        while (true) {
            int client = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Shutting the listener down makes `accept4` fail, which is how the acceptor ends.
                // An interrupted call is tried again unless the proxy is stopping.
                if (s.stopping || errno != EINTR) return;
                continue;
            }
            if (s.track(client) < 0) return;
            std::lock_guard lock(s.mutex);
            s.connections.emplace_back([&s, client] { s.serve(client); });
        }
    });
}

LoopbackProxy::~LoopbackProxy() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        // The sockets are shut down, not closed: that wakes a thread blocked in `recv` or `poll`,
        // and the thread closes its own descriptor afterwards.
        for (int fd : s.open) shutdown(fd, SHUT_RDWR);
    }
    // Must come before the join, since the acceptor may be blocked waiting for a client. The lock
    // is released by then, as the acceptor and the connections need it to finish.
    shutdown(s.listener, SHUT_RDWR);
    s.acceptor.join();
    ::close(s.listener);
    // No thread is added once the acceptor has ended.
    for (auto& t : s.connections) t.join();
}

std::uint16_t LoopbackProxy::port() const { return state_->port; }

std::string LoopbackProxy::address(const std::string& scheme, const std::string& login) const {
    return scheme + "://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(state_->port);
}

std::vector<ProxiedRequest> LoopbackProxy::take_requests() {
    std::lock_guard lock(state_->mutex);
    // Hands over the list and leaves an empty one, so the next call returns just what came in
    // between.
    return std::exchange(state_->requests, {});
}

// Binding to port 0 yields a port that was free a moment ago. It is never listened on and is
// released before returning, so a connection to it is refused as long as nobody else takes it.
std::uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace support
