#include "shell/print_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/folders.h"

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

// The words of a line, between single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t space; (space = line.find(' ')) != std::string_view::npos; line.remove_prefix(space + 1))
        words.push_back(line.substr(0, space));
    words.push_back(line);
    return words;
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

// The line's folder: "dovrel-print-" and mkdtemp's six letters or digits; in it the socket and the lock.
constexpr std::string_view FOLDER_PREFIX = "dovrel-print-";
constexpr std::size_t FOLDER_RANDOM = 6;
constexpr char SOCKET_NAME[] = "line";
constexpr char LOCK_NAME[] = "lock";
constexpr char LOCK_MAKING[] = "lock~";  // the lock while it is made, until it is held
// A socket of an older line (one without a lock) younger than this may belong to a line still starting.
constexpr std::time_t OLD_SOCKET_SECONDS = 10;

bool is_folder_name(std::string_view name) {
    return name.size() == FOLDER_PREFIX.size() + FOLDER_RANDOM && name.substr(0, FOLDER_PREFIX.size()) == FOLDER_PREFIX &&
           std::all_of(name.begin() + FOLDER_PREFIX.size(), name.end(), [](char c) { return g_ascii_isalnum(c); });
}

bool fits_address(const std::string& path) {
    return path.size() < sizeof(sockaddr_un::sun_path);
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// The user's runtime folder when it is usable: absolute, a folder (through a link, the one it names), this
// user's own, closed to others' writes, and one this process may write in. `su` and `sudo` leave the calling
// user's in place, which is none of that to the new user.
std::optional<std::string> runtime_folder() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime || !g_path_is_absolute(runtime) || ::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) ||
        !platform::folders::check_ours(st) || ::faccessat(AT_FDCWD, runtime, W_OK | X_OK, AT_EACCESS) != 0)
        return std::nullopt;
    return runtime;
}

// Whether the line whose folder is open as `folder` has ended, its socket and lock removed if so. A line holds
// its lock while it is open; an older line, which had none, has ended when nobody listens on its socket any
// more (and it is not just starting).
bool remove_if_ended(int folder, const std::string& path) {
    const int lock = ::openat(folder, LOCK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock >= 0) {
        struct stat st {};
        const bool ended = ::fstat(lock, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                           ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (ended) {  // held meanwhile, so that no one takes the folder for a living line's
            ::unlinkat(folder, SOCKET_NAME, 0);
            ::unlinkat(folder, LOCK_NAME, 0);
        }
        ::close(lock);
        return ended;
    }
    if (errno != ENOENT) return false;
    struct stat st {};
    const std::string socket_path = path + "/" + SOCKET_NAME;
    if (::fstatat(folder, SOCKET_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_mtime > std::time(nullptr) - OLD_SOCKET_SECONDS || !fits_address(socket_path))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_un a = address_of(socket_path);
    const bool ended =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (ended) ::unlinkat(folder, SOCKET_NAME, 0);
    return ended;
}

// Removes from `base` the folders that this user's ended lines left behind. Links, other users' folders and
// other names are left alone, and so is anything in a folder besides the line's socket and lock.
void remove_left_behind(const std::string& base) {
    DIR* listing = ::opendir(base.c_str());
    if (!listing) return;
    const int dir = ::dirfd(listing);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (is_folder_name(entry->d_name)) names.emplace_back(entry->d_name);
    for (const auto& name : names) {
        struct stat named {}, opened {};
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
            named.st_uid != ::geteuid())
            continue;
        const int folder = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const bool same = ::fstat(folder, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
        const bool ended = same && remove_if_ended(folder, base + "/" + name);
        ::close(folder);
        if (ended) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(listing);
}

// The line marked to be removed at an abrupt end: its paths, written while `marked_pid` is 0, and the process
// that marked it (a child that has not yet replaced itself by exec leaves it alone).
constexpr std::size_t MARKED_PATH = sizeof(sockaddr_un::sun_path);
char marked_socket[MARKED_PATH];
char marked_lock[MARKED_PATH];
char marked_folder[MARKED_PATH];
std::atomic<pid_t> marked_pid{0};
std::atomic<const PrintLine*> marked_line{nullptr};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void remove_and_end(int signal) {
    PrintLine::remove_marked();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // due as the handler returns: the signal ends the process as it would have
}

void unwatch(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

}  // namespace

PrintLine::PrintLine(Judge judge) : judge_(std::move(judge)) {}

PrintLine::~PrintLine() { stop(); }

void PrintLine::stop() {
    if (marked_line.load() == this) {
        marked_pid = 0;
        marked_line = nullptr;
    }
    while (!connections_.empty()) close(connections_.back().get());
    unwatch(listen_source_);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    // The lock goes last, so that the folder is never taken for an ended line's while it is still here.
    if (!address_.empty()) ::unlink(address_.c_str());
    if (!folder_.empty()) {
        ::unlink((folder_ + "/" + LOCK_NAME).c_str());
        ::rmdir(folder_.c_str());
    }
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    folder_.clear();
    address_.clear();
    token_.clear();
    if (context_) g_main_context_unref(context_);
    context_ = nullptr;
}

common::Status PrintLine::listen() {
    if (listener_ >= 0) return {};
    const std::string token = random_hex(16);
    if (token.empty()) return common::unexpected("no randomness for the print line");
    // In the user's runtime folder when it is usable, else (or when the line cannot be made there) in the
    // system's temporary one. Ended lines are looked for in both: a start under `sudo` uses the second.
    std::vector<std::string> bases;
    if (auto runtime = runtime_folder()) bases.push_back(*runtime);
    if (bases.empty() || bases.front() != g_get_tmp_dir()) bases.emplace_back(g_get_tmp_dir());
    for (const auto& base : bases) remove_left_behind(base);
    common::Status opened;
    for (const auto& base : bases)
        if ((opened = open_in(base, token))) break;
    if (!opened) return opened;
    context_ = g_main_context_ref_thread_default();
    listen_source_ = watch(listener_, &on_listener, this, context_);
    return {};
}

common::Status PrintLine::open_in(const std::string& base, const std::string& token) {
    std::string folder = base + "/" + std::string(FOLDER_PREFIX) + std::string(FOLDER_RANDOM, 'X');
    if (!fits_address(folder + "/" + SOCKET_NAME)) return common::unexpected("print line: the folder's path is too long");
    if (!g_mkdtemp_full(folder.data(), 0700)) return common::unexpected(fmt::format("print line: {}", std::strerror(errno)));
    const std::string address = folder + "/" + SOCKET_NAME;
    // The lock is made under another name and takes its own once held: a lock that can be found is held, or
    // its line has ended.
    const std::string making = folder + "/" + LOCK_MAKING;
    const std::string lock_path = folder + "/" + LOCK_NAME;
    int lock = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int fd = -1;
    const sockaddr_un a = address_of(address);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), lock_path.c_str()) != 0 ||
        (fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(address.c_str());
        ::unlink(making.c_str());
        ::unlink(lock_path.c_str());
        ::rmdir(folder.c_str());
        if (lock >= 0) ::close(lock);
        return common::unexpected(fmt::format("print line: {}", std::strerror(e)));
    }
    listener_ = fd;
    lock_ = lock;
    folder_ = folder;
    address_ = address;
    token_ = token;
    return {};
}

void PrintLine::remove_at_abrupt_end() {
    if (folder_.empty()) return;
    marked_pid = 0;
    marked_line = nullptr;
    // The address is the longest of the three and fits.
    g_strlcpy(marked_socket, address_.c_str(), sizeof marked_socket);
    g_strlcpy(marked_lock, (folder_ + "/" + LOCK_NAME).c_str(), sizeof marked_lock);
    g_strlcpy(marked_folder, folder_.c_str(), sizeof marked_folder);
    marked_line = this;
    marked_pid = ::getpid();
    // Signals that already have a handler, or are ignored (nohup), are left as they are.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)
            continue;
        struct sigaction ending {};
        ending.sa_handler = &remove_and_end;
        sigemptyset(&ending.sa_mask);
        ::sigaction(signal, &ending, nullptr);
    }
}

void PrintLine::remove_marked() noexcept {
    const int saved = errno;
    if (marked_pid.load() == ::getpid()) {
        marked_pid = 0;
        ::unlink(marked_socket);
        ::unlink(marked_lock);
        ::rmdir(marked_folder);
    }
    errno = saved;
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
        c->process = peer.pid;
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
    // The verb and the page; then "open" and "close" name a document, and "begin" and "open" end with the origin.
    const auto words = words_of(line);
    const std::string_view verb = words[0];
    const bool of_document = verb == "open" || verb == "close";
    const std::size_t size = verb == "end" ? 2 : verb == "begin" || verb == "close" ? 3 : verb == "open" ? 4 : 0;
    std::uint64_t page = 0, document = 0;
    if (words.size() != size || !read_id(words[1], page) || (of_document && !read_id(words[2], document)))
        return false;
    bool yes = false;
    if (verb == "begin") {
        yes = judge_ && judge_(page, std::string(words[2]));
        if (yes) c.calls[page].push_back(false);
    } else if (verb == "end") {
        auto calls = c.calls.find(page);
        if (calls == c.calls.end()) return false;  // no call of that page is under way
        yes = calls->second.back();
        calls->second.pop_back();
        if (calls->second.empty()) c.calls.erase(calls);
    } else if (verb == "open") {
        c.pages.insert(page);
        yes = !(judge_ && judge_(page, std::string(words[3])));
        if (yes) others_[page].emplace(c.process, document);
    } else {
        auto others = others_.find(page);
        yes = others != others_.end() && others->second.erase({c.process, document}) > 0;
        if (yes && others->second.empty()) others_.erase(others);
    }
    send_answer(c.fd, yes);
    return true;
}

bool PrintLine::take_request(std::uint64_t page, const std::vector<std::uint64_t>& reachable) {
    for (auto& c : connections_) {
        auto calls = c->calls.find(page);
        if (calls == c->calls.end()) continue;
        auto innermost = calls->second.rbegin();
        if (*innermost) return false;
        *innermost = true;
        return true;
    }
    // Outside any call: the site's own print, unless a script of another origin could have made it.
    const bool announced = std::any_of(connections_.begin(), connections_.end(),
                                       [page](const auto& c) { return c->pages.count(page) > 0; });
    return announced && std::none_of(reachable.begin(), reachable.end(),
                                     [this](std::uint64_t p) { return others_.count(p) > 0; });
}

void PrintLine::forget(std::uint64_t page) {
    others_.erase(page);
    for (auto& c : connections_) c->pages.erase(page);
}

void PrintLine::close(Connection* c) {
    unwatch(c->source);
    unwatch(c->hello_timer);
    ::close(c->fd);
    std::erase_if(connections_, [c](const std::unique_ptr<Connection>& owned) { return owned.get() == c; });
}

}  // namespace shell
