// The print line as a web process speaks it: a real socket, answered in a main context the test turns.
#include <gtest/gtest.h>

#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "shell/print_line.h"

namespace {

// The line, heard in a main context of the test's own; its judge lets "http://site" print.
struct Line {
    GMainContext* context = g_main_context_new();
    shell::PrintLine line{[](std::uint64_t, const std::string& origin) { return origin == "http://site"; }};
    Line() {
        g_main_context_push_thread_default(context);
        EXPECT_TRUE(line.listen());
    }
    ~Line() {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

int connect_to(int fd, const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path));
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// A web process's end: sends lines and reads the answers while the line's context turns.
class Peer {
public:
    explicit Peer(Line& line) : line_(line) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(connect_to(fd_, line.line.address()), 0) << std::strerror(errno);
    }
    ~Peer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void hello() { send("hello " + line_.line.token() + "\n"); }
    void send(const std::string& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // The answer to one line: its byte, or none when the line closed the connection (or said nothing).
    std::optional<char> ask(const std::string& line) {
        send(line + "\n");
        return answer();
    }
    std::optional<char> answer() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(line_.context, FALSE)) {
            }
            char byte = 0;
            const ssize_t n = ::recv(fd_, &byte, 1, 0);
            if (n == 1) return byte;
            if (n == 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return std::nullopt;
    }
    // Whether the line closes the connection within 5 s, its context turning meanwhile.
    bool closed() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(line_.context, FALSE)) {
            }
            char byte = 0;
            if (::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0) return true;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }
    // Turns the context until the line has read all that was sent.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            g_main_context_iteration(line_.context, FALSE);
            ::usleep(1000);
        }
    }

private:
    Line& line_;
    int fd_ = -1;
};

TEST(PrintLine, AnAllowedCallUnderWayTakesOneRequestOfItsPage) {
    Line line;
    Peer peer(line);
    peer.hello();
    EXPECT_FALSE(line.line.take_request(7));  // no call under way

    EXPECT_EQ(peer.ask("begin 7 null"), '0');
    EXPECT_EQ(peer.ask("begin 7 http://other"), '0');
    EXPECT_FALSE(line.line.take_request(7));  // a refused call leaves nothing

    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_FALSE(line.line.take_request(8));  // another page's request
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_FALSE(line.line.take_request(7));  // one request per call
    EXPECT_EQ(peer.ask("end 7"), '1');
    EXPECT_FALSE(line.line.take_request(7));  // the call has returned

    // A call that made no request says so as it returns, and leaves nothing to take.
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_EQ(peer.ask("end 7"), '0');
    EXPECT_FALSE(line.line.take_request(7));

    // Calls within calls: a request is the innermost one's.
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_FALSE(line.line.take_request(7));
    EXPECT_EQ(peer.ask("end 7"), '1');
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_EQ(peer.ask("end 7"), '1');
}

// A window.print() that returns without a request leaves its document holding one print, which WebKit makes
// later, outside any call; a request during a call is that call's all the same.
TEST(PrintLine, ADocumentHoldsOneAllowedPrintThatARequestOutsideAnyCallTakes) {
    Line line;
    Peer peer(line);
    peer.hello();
    // Twice while it loads: one held print.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
        ASSERT_EQ(peer.ask("end 7 3"), '0');
    }
    EXPECT_FALSE(line.line.take_request(8));  // another page's request
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_FALSE(line.line.take_request(7));

    // Two documents, two held prints; a call under way takes its own request, not theirs.
    for (const char* end : {"end 7 3", "end 7 4"}) {
        ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
        ASSERT_EQ(peer.ask(end), '0');
    }
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_FALSE(line.line.take_request(7));
    ASSERT_EQ(peer.ask("end 7"), '1');  // document.execCommand's: the documents' held prints stay
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_TRUE(line.line.take_request(7));
    EXPECT_FALSE(line.line.take_request(7));

    // A document's window.print() that WebKit makes at once ends the print it held.
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
    ASSERT_EQ(peer.ask("end 7 3"), '0');
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(7));
    ASSERT_EQ(peer.ask("end 7 3"), '1');
    EXPECT_FALSE(line.line.take_request(7));

    // A document that goes takes its held print with it; one that holds none says so to no effect.
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
    ASSERT_EQ(peer.ask("end 7 3"), '0');
    EXPECT_EQ(peer.ask("drop 7 4"), '0');
    EXPECT_EQ(peer.ask("drop 7 3"), '1');
    EXPECT_EQ(peer.ask("drop 7 3"), '0');
    EXPECT_FALSE(line.line.take_request(7));

    // A refused call leaves nothing held.
    ASSERT_EQ(peer.ask("begin 7 http://other"), '0');
    EXPECT_FALSE(line.line.take_request(7));
}

TEST(PrintLine, ACallIsForgottenWithItsConnection) {
    Line line;
    Peer peer(line);
    peer.hello();
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
    // Its process gives up on the answer after the line has judged it: the call goes with the connection.
    peer.send("begin 7 http://site\n");
    peer.close();
    peer.settle();
    EXPECT_FALSE(line.line.take_request(7));

    // And a document's held print with the connection that it was heard on.
    Peer held(line);
    held.hello();
    ASSERT_EQ(held.ask("begin 7 http://site"), '1');
    ASSERT_EQ(held.ask("end 7 3"), '0');
    held.close();
    held.settle();
    EXPECT_FALSE(line.line.take_request(7));
}

TEST(PrintLine, OnlyAPeerWithTheTokenIsHeardAndABadLineClosesIt) {
    Line line;
    const std::string too_long = "begin 7 http://site/" + std::string(shell::PrintLine::LONGEST_LINE, 'x');
    const struct {
        const char* name;
        bool hello;
        std::string line;
    } cases[] = {
        {"no hello", false, "begin 7 http://site"},
        {"a wrong token", false, "hello 00000000000000000000000000000000"},
        {"an end without a call", true, "end 7"},
        {"a held print without a call", true, "end 7 3"},
        {"a document that is no number", true, "drop 7 x3"},
        {"a drop without its document", true, "drop 7"},
        {"a page that is no number", true, "begin x7 http://site"},
        {"a page beyond 64 bits", true, "begin 18446744073709551616 http://site"},
        {"no origin", true, "begin 7"},
        {"an unknown verb", true, "print 7 http://site"},
        {"a line beyond the bound", true, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(line);
        if (c.hello) peer.hello();
        EXPECT_EQ(peer.ask(c.line), std::nullopt);
        EXPECT_FALSE(line.line.take_request(7));
    }
    // The line still hears a peer that speaks as it should.
    Peer peer(line);
    peer.hello();
    EXPECT_EQ(peer.ask("begin 18446744073709551615 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(18446744073709551615u));
}

// A peer that connects and says nothing holds none of the line's places for long.
TEST(PrintLine, APeerThatDoesNotPresentTheTokenAtOnceIsClosed) {
    Line line;
    Peer silent(line);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - asked,
              std::chrono::milliseconds(shell::PrintLine::HELLO_WAIT_MS) - std::chrono::milliseconds(50));
    // One that presents it at once stays heard.
    Peer peer(line);
    peer.hello();
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_EQ(peer.ask("end 7"), '0');
}

// The line's socket lies in a folder that only its user can enter: another user's process cannot even
// connect, let alone fill its queue.
TEST(PrintLine, NoProcessOfAnotherUserCanConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    Line line;
    const std::string address = line.line.address();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(fd >= 0 && connect_to(fd, address) == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's process connected to the print line";
}

}  // namespace
