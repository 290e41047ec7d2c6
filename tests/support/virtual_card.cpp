/*
 * Plays a smart card to a virtual reader over a loopback TCP connection. insert connects and hands
 * the socket to a VirtualCard, whose thread runs serve: it reads messages, each a two-byte length
 * and a payload, and answers from the card emulator. remove writes to a pipe that the thread polls
 * beside the socket, joins the thread and only then closes the socket; the destructor calls it
 * too.
 */
#include "support/virtual_card.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace support {

namespace {

// Reads exactly `n` bytes unless the wake pipe fires or the peer closes; false then.
bool read_exact(int fd, int wake, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The wake pipe is looked at first, so removal wins over data that is waiting.
        if (fds[1].revents) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        // The reader sends a message's length and its payload separately: acknowledge at once, or the
        // payload waits for our delayed ACK (40 ms on every command).
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool send_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE, which by
        // default would end the test process. A send may take only part of the data, hence the
        // loop.
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool send_message(int fd, const Bytes& payload) {
    if (payload.size() > 0xFFFF) return false;
    // The high byte goes first: a payload of 258 bytes is announced as 01 02.
    Bytes framed{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size() & 0xFF)};
    framed.insert(framed.end(), payload.begin(), payload.end());
    return send_all(fd, framed.data(), framed.size());
}

}  // namespace

common::Expected<std::unique_ptr<VirtualCard>> VirtualCard::insert(CardEmulator card, uint16_t port,
                                                                   std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string last_error;
    while (true) {
        // Each try takes a new socket, as one whose connect failed cannot be relied on for
        // another.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return common::unexpected(std::string("socket: ") + strerror(errno));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::unique_ptr<VirtualCard>(new VirtualCard(std::move(card), fd));
        }
        last_error = strerror(errno);
        close(fd);
        // The deadline is checked after a try, so even zero patience connects once.
        if (std::chrono::steady_clock::now() >= deadline)
            return common::unexpected("no virtual reader on port " + std::to_string(port) + ": " + last_error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

VirtualCard::VirtualCard(CardEmulator card, int fd) : card_(std::move(card)), fd_(fd) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // The thread starts last, because serve uses the members set before it.
    thread_ = std::thread([this] { serve(); });
}

VirtualCard::~VirtualCard() {
    remove();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
}

void VirtualCard::remove() {
    // A second call, such as the destructor's after an explicit remove, finds no thread and does
    // nothing.
    if (!thread_.joinable()) return;
    const uint8_t b = 1;
    // Nothing reads this byte, so the pipe stays readable and the thread notices it at whichever
    // poll comes next.
    if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    // Joining before the close keeps the thread from using a descriptor number that is closed or
    // already given to something else.
    thread_.join();
    close(fd_);
    fd_ = -1;
}

size_t VirtualCard::commands() const { return commands_.load(); }

void VirtualCard::serve() {
    while (true) {
        uint8_t head[2];
        if (!read_exact(fd_, wake_[0], head, 2)) return;
        Bytes payload(static_cast<size_t>(head[0]) << 8 | head[1]);
        if (!payload.empty() && !read_exact(fd_, wake_[0], payload.data(), payload.size())) return;
        // A payload of one byte is a control code, and only 0x04 gets an answer. Other payloads go
        // to the card as commands.
        if (payload.size() == 1) {
            switch (payload[0]) {
                case 0x00:  // power off
                case 0x01:  // power on
                case 0x02:  // reset
                    card_.reset();
                    break;
                case 0x04:  // send the ATR
                    if (!send_message(fd_, card_.atr())) return;
                    break;
                default:
                    break;
            }
            continue;
        }
        Bytes response = card_.respond(payload);
        // The command is counted before its answer is sent, so once the reader has the answer,
        // commands() includes it.
        commands_.fetch_add(1);
        if (!send_message(fd_, response)) return;
    }
}

}  // namespace support
