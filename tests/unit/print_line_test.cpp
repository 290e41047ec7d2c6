// The print line as a web process speaks it: a real socket, answered in a main context the test turns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/print_line.h"
#include "support/temp_env.h"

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

// Becomes "nobody" (a child's step, as root); false when that fails.
bool become_nobody() {
    const uid_t nobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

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

// The pages whose scripts could have made a request of page 7: itself alone, or with a related page 8.
const std::vector<std::uint64_t> PAGE_7{7};
const std::vector<std::uint64_t> PAGES_7_AND_8{7, 8};

TEST(PrintLine, AnAllowedCallUnderWayTakesOneRequestOfItsPage) {
    Line line;
    Peer peer(line);
    peer.hello();
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));  // no call under way, nothing of the page announced

    EXPECT_EQ(peer.ask("begin 7 null"), '0');
    EXPECT_EQ(peer.ask("begin 7 http://other"), '0');
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));  // a refused call leaves nothing

    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_FALSE(line.line.take_request(8, {8}));  // another page's request
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));  // one request per call
    EXPECT_EQ(peer.ask("end 7"), '1');
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));  // the call has returned

    // A call that made no request says so as it returns.
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_EQ(peer.ask("end 7"), '0');

    // Calls within calls: a request is the innermost one's.
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));
    EXPECT_EQ(peer.ask("end 7"), '1');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_EQ(peer.ask("end 7"), '1');
}

// Outside any call a request is WebKit's own print of a site document or a site script's print of a frame
// that runs no script, as often as WebKit makes one, unless a document of another origin runs script in a
// page that could reach the frame: that script could have made it.
TEST(PrintLine, ARequestOutsideAnyCallIsRefusedWhileADocumentOfAnotherOriginRunsScriptWhereItCouldAsk) {
    Line line;
    Peer peer(line);
    peer.hello();
    EXPECT_EQ(peer.ask("open 7 1 http://site"), '0');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_FALSE(line.line.take_request(9, {9}));  // nothing of that page announced

    // In a related page, then in the page itself.
    EXPECT_EQ(peer.ask("open 8 2 null"), '1');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_FALSE(line.line.take_request(7, PAGES_7_AND_8));
    EXPECT_EQ(peer.ask("open 7 3 http://other"), '1');
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));
    // A call under way still has its own request.
    EXPECT_EQ(peer.ask("begin 7 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_EQ(peer.ask("end 7"), '1');

    // They go: the page's as its process says so, the related page's with that page.
    EXPECT_EQ(peer.ask("close 7 1"), '0');  // never counted
    EXPECT_EQ(peer.ask("close 7 3"), '1');
    EXPECT_EQ(peer.ask("close 7 3"), '0');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    EXPECT_FALSE(line.line.take_request(7, PAGES_7_AND_8));
    line.line.forget(8);
    EXPECT_TRUE(line.line.take_request(7, PAGES_7_AND_8));
    // A page that is forgotten takes its own with it too; the page is announced again by its next document.
    EXPECT_EQ(peer.ask("open 7 4 null"), '1');
    line.line.forget(7);
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));
    EXPECT_EQ(peer.ask("open 7 5 http://site"), '0');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
}

// What a connection heard of its calls and of the pages it announced goes with it; a counted document stays
// counted until its own process says it is gone, on whatever connection.
TEST(PrintLine, ACallGoesWithItsConnectionACountedDocumentWithItsProcesssWord) {
    Line line;
    Peer peer(line);
    peer.hello();
    ASSERT_EQ(peer.ask("open 7 1 http://site"), '0');
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');
    ASSERT_TRUE(line.line.take_request(7, PAGE_7));
    // Its process gives up on the answer after the line has judged it: the calls go with the connection.
    peer.send("begin 7 http://site\n");
    peer.close();
    peer.settle();
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));  // nor is the page announced on any connection now
    Peer again(line);
    again.hello();
    ASSERT_EQ(again.ask("open 7 2 http://site"), '0');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
    ASSERT_EQ(again.ask("open 7 3 null"), '1');
    again.close();
    again.settle();

    Peer third(line);
    third.hello();
    ASSERT_EQ(third.ask("open 7 4 http://site"), '0');
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));
    // Another process's document 3 is another document.
    const std::string address = line.line.address();
    const std::string said = "hello " + line.line.token() + "\nclose 7 3\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait{5, 0};
        char answer = 0;
        const bool answered = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
                              connect_to(fd, address) == 0 &&
                              ::send(fd, said.data(), said.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(said.size()) &&
                              ::recv(fd, &answer, 1, 0) == 1;
        ::_exit(answered ? answer : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        g_main_context_iteration(line.context, FALSE);
        ::usleep(1000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), '0');
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));
    EXPECT_EQ(third.ask("close 7 3"), '1');
    EXPECT_TRUE(line.line.take_request(7, PAGE_7));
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
        {"an end with more words", true, "end 7 3"},
        {"a document that is no number", true, "close 7 x3"},
        {"a close without its document", true, "close 7"},
        {"an open without its origin", true, "open 7 3"},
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
        EXPECT_FALSE(line.line.take_request(7, PAGE_7));
    }
    // The line still hears a peer that speaks as it should.
    Peer peer(line);
    peer.hello();
    EXPECT_EQ(peer.ask("begin 18446744073709551615 http://site"), '1');
    EXPECT_TRUE(line.line.take_request(18446744073709551615u, {18446744073709551615u}));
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
        if (!become_nobody()) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(fd >= 0 && connect_to(fd, address) == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's process connected to the print line";
}

namespace fs = std::filesystem;

// The line folders in `dir`, by name.
std::vector<std::string> line_folders(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("dovrel-print-")) names.push_back(entry.path().filename());
    return names;
}

bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(PrintLine, StoppingRemovesTheFolderAndClosesEveryConnection) {
    support::TempDir runtime;
    support::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path());
    Line line;
    const std::string address = line.line.address();
    EXPECT_EQ(fs::path(line.line.folder()).parent_path(), runtime.path());  // a usable runtime folder is used
    Peer peer(line);
    peer.hello();
    ASSERT_EQ(peer.ask("begin 7 http://site"), '1');

    line.line.stop();
    EXPECT_EQ(line_folders(runtime.path()), std::vector<std::string>{});
    EXPECT_TRUE(peer.closed());
    EXPECT_FALSE(line.line.take_request(7, PAGE_7));  // the call went with its connection
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(connect_to(fd, address), 0);
    ::close(fd);
}

// Processes that each hold a line in one runtime folder, marked as the app marks its own, end in every way a
// process ends; then a line starts there. What a process leaves by its end, that start removes; the line of one
// that still runs stays. A process that replaced itself by exec (an update's restart) runs on, but its line
// has gone with its image.
TEST(PrintLine, AStartRemovesTheFoldersOfEndedLinesAndKeepsARunningOnes) {
    enum class End { Runs, Killed, Execs, Terminated, Fatal };
    const struct {
        const char* name;
        End end;
        bool gone_at_its_end;     // the process itself removed its folder
        bool gone_after_a_start;  // a line started after it removed the folder
    } rows[] = {
        {"still running", End::Runs, false, false},
        {"killed (SIGKILL)", End::Killed, false, true},
        {"replaced by exec, still running", End::Execs, false, true},
        {"ended by SIGTERM", End::Terminated, true, true},
        {"ended by a fatal error", End::Fatal, true, true},
    };
    support::TempDir runtime;
    support::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path());
    struct Holder {
        pid_t pid = -1;
        std::string folder;
    };
    std::vector<Holder> holders;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ends[0]);
            g_main_context_push_thread_default(g_main_context_new());
            shell::PrintLine line{[](std::uint64_t, const std::string&) { return true; }};
            if (!line.listen()) ::_exit(1);
            line.remove_at_abrupt_end();
            const std::string said = line.folder() + "\n";
            if (::write(ends[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(1);
            if (row.end == End::Execs) ::execl("/bin/sleep", "sleep", "60", nullptr);
            if (row.end == End::Fatal) shell::fatal("print line test: a fatal error ends the process");
            for (;;) ::pause();
        }
        ::close(ends[1]);
        Holder holder{child, {}};
        // Its folder, then (exec or end) the end of the pipe.
        char c = 0;
        while (::read(ends[0], &c, 1) == 1 && c != '\n') holder.folder += c;
        if (row.end == End::Execs) {
            while (::read(ends[0], &c, 1) == 1) {
            }
        }
        ::close(ends[0]);
        ASSERT_FALSE(holder.folder.empty()) << "the child made no line";
        holders.push_back(holder);

        int status = 0;
        if (row.end == End::Killed) ::kill(child, SIGKILL);
        if (row.end == End::Terminated) ::kill(child, SIGTERM);
        if (row.end == End::Killed || row.end == End::Terminated || row.end == End::Fatal) {
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            holders.back().pid = -1;
        }
        if (row.end == End::Terminated) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        }
        if (row.end == End::Fatal) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
        }
        EXPECT_EQ(present(holder.folder), !row.gone_at_its_end);
    }

    {
        Line line;
        for (std::size_t i = 0; i < holders.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(present(holders[i].folder), !rows[i].gone_after_a_start);
        }
    }
    for (const auto& holder : holders) {
        if (holder.pid < 0) continue;
        ::kill(holder.pid, SIGKILL);
        ::waitpid(holder.pid, nullptr, 0);
    }
}

// What a start leaves alone in the folder it looks in: only this user's folders of the line's name are
// looked into, never through a link; of an older line, which had no lock, a socket that nobody listens on is
// removed, and one that is listened on or was only just made is not.
TEST(PrintLine, AStartLeavesAloneWhatIsNoEndedLineOfThisUser) {
    support::TempDir runtime, elsewhere;
    support::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path());
    std::vector<int> listening;
    // A folder of the line's name holding a socket, bound and listened on or not, of that age.
    auto older_line = [&](const std::string& folder, bool listened, std::chrono::seconds age) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string path = folder + "/line";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        if (listened) {
            ASSERT_EQ(::listen(fd, 4), 0);
            listening.push_back(fd);
        } else {
            ::close(fd);
        }
        const timespec when[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0);
    };
    // A folder whose lock nobody holds: an ended line's.
    auto ended_line = [](const std::string& folder) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_TRUE(support::write_file(folder + "/lock", ""));
    };
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::string folder;  // under the runtime folder
        std::function<void(const std::string&)> make;
        bool removed;
        bool needs_root = false;  // to make
    } rows[] = {
        {"an older line nobody listens on", "dovrel-print-Older1",
         [&](const std::string& f) { older_line(f, false, std::chrono::hours(1)); }, true},
        {"an older line that is listened on", "dovrel-print-Older2",
         [&](const std::string& f) { older_line(f, true, std::chrono::hours(1)); }, false},
        {"an older line's socket only just made", "dovrel-print-Older3",
         [&](const std::string& f) { older_line(f, false, std::chrono::seconds(0)); }, false},
        {"a link to an ended line's folder", "dovrel-print-Linked",
         [&](const std::string& f) {
             ended_line(elsewhere / "target");
             ASSERT_EQ(::symlink((elsewhere / "target").c_str(), f.c_str()), 0);
         },
         false},
        {"another user's ended line", "dovrel-print-Theirs",
         [&](const std::string& f) {
             ended_line(f);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown((f + "/lock").c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.needs_root || root) row.make(runtime / row.folder);
    }
    {
        Line line;
    }
    for (const auto& row : rows) {
        if (row.needs_root && !root) continue;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(present(runtime / row.folder), !row.removed);
        if (!row.removed) {
            EXPECT_TRUE(present(runtime / row.folder + "/line") || present(runtime / row.folder + "/lock"));
        }
    }
    EXPECT_TRUE(present(elsewhere / "target/lock"));
    for (const int fd : listening) ::close(fd);
}

// A runtime folder that is not the user's to use (`su` and `sudo` keep the calling user's) gives way to the
// system's temporary folder, where the line listens as ever. As root, each row's line is opened by a child
// that becomes "nobody".
TEST(PrintLine, ARuntimeFolderTheUserCannotUseGivesWayToTheTemporaryOne) {
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();
    const struct {
        const char* name;
        bool users_own;
        mode_t mode;
    } rows[] = {
        {"another user's (su, sudo)", false, 0700},
        {"the user's own, not writable", true, 0500},
        {"the user's own, writable by others", true, 0777},
    };
    support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the child may pass through
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.users_own && !root) continue;  // a folder of another user needs root to make
        const std::string runtime = dir / (std::string("runtime-") + std::to_string(row.mode));
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        if (row.users_own) {
            ASSERT_EQ(::chown(runtime.c_str(), user, static_cast<gid_t>(-1)), 0);
        }
        ASSERT_EQ(::chmod(runtime.c_str(), row.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (root && !become_nobody()) ::_exit(2);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            int code = 0;
            {
                Line line;
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (line.line.address().empty())
                    code = 3;
                else if (fs::path(line.line.folder()).parent_path() != g_get_tmp_dir())
                    code = 4;
                else if (connect_to(fd, line.line.address()) != 0)
                    code = 5;
                ::close(fd);
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        EXPECT_NE(code, 2) << "the child could not become another user";
        EXPECT_NE(code, 3) << "the line does not listen";
        EXPECT_NE(code, 4) << "the line is not in the temporary folder";
        EXPECT_NE(code, 5) << "nothing listens on the line";
        EXPECT_EQ(line_folders(runtime), std::vector<std::string>{});
    }
}

}  // namespace
