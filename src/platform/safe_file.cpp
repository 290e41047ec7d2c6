#include "platform/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/folders.h"
#include "platform/logging.h"

namespace platform::safe_file {
namespace {

common::Unexpected<std::string> fail(int err) { return common::unexpected(std::string(std::strerror(err))); }

// The folder of `path` ("." for a bare name) and the file's name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    std::string folder = folders::parent_of(path);
    std::string name = path.substr(folder.empty() ? 0 : folder.size() + (folder == "/" ? 0 : 1));
    return {folder.empty() ? "." : folder, name};
}

// The temporary name's prefix, with the app's mark in it so that no name a user gives a file is taken for one:
// mkstemp replaces the six X that follow it.
std::string temp_prefix(const std::string& name) { return "." + name + TEMP_MARK; }
constexpr std::size_t TEMP_SUFFIX = 6;

// Six letters or digits for a temporary name, as mkstemp makes them.
std::string temp_suffix() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[TEMP_SUFFIX] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (auto& r : random) r = static_cast<unsigned char>(std::rand());
    }
    std::string out;
    for (unsigned char r : random) out.push_back(LETTERS[r % (sizeof LETTERS - 1)]);
    return out;
}

// Why a file that is not a regular file is not read.
std::string not_regular(mode_t mode) {
    const char* kind = S_ISFIFO(mode)                    ? "a FIFO"
                       : S_ISDIR(mode)                   ? "a folder"
                       : S_ISCHR(mode) || S_ISBLK(mode)  ? "a device"
                       : S_ISSOCK(mode)                  ? "a socket"
                                                         : "something else";
    return fmt::format("{}, not a regular file", kind);
}

std::string too_large(std::uint64_t limit) { return fmt::format("larger than {} bytes", limit); }

// Why a path cannot be looked at or opened: empty when there is no such file.
std::string cannot_reach(int err) { return err == ENOENT ? std::string() : std::strerror(err); }

// Why the file that `st` describes is not read: none when it is a regular file of at most `limit` bytes.
std::optional<std::string> unusable(const struct stat& st, std::uint64_t limit) {
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(limit);
    return std::nullopt;
}

}  // namespace

common::Expected<std::string> read_small(const std::string& path, std::uint64_t limit) {
    // Looked at before it is opened: opening a device may do something, and a FIFO gains a reader.
    struct stat looked {};
    if (::stat(path.c_str(), &looked) != 0) return common::unexpected(cannot_reach(errno));
    if (auto why = unusable(looked, limit)) return common::unexpected(std::move(*why));
    // O_NONBLOCK and O_NOCTTY for whatever is swapped in after the look: a FIFO would wait for a writer, and
    // a terminal must never become ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return common::unexpected(cannot_reach(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return common::unexpected(std::strerror(errno));
    if (auto why = unusable(st, limit)) return common::unexpected(std::move(*why));
    if (st.st_dev != looked.st_dev || st.st_ino != looked.st_ino) return common::unexpected("replaced while opened");
    // One byte more than the bound tells a file that grew since it was looked at.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done > limit) return common::unexpected(too_large(limit));
            bytes.resize(std::min<std::uint64_t>(2 * done, limit + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::unexpected(std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::optional<std::string> read_small_or_log(const std::string& path) {
    auto bytes = read_small(path);
    if (bytes) return std::move(*bytes);
    if (bytes.error().empty()) return std::nullopt;  // no file: nothing to tell
    // A file read again and again (the window state at each save) is told of once.
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> told;
    {
        std::lock_guard lock(mutex);
        if (!told.emplace(path, bytes.error()).second) return std::nullopt;
    }
    logging::info("file skipped: {}: {}", path, bytes.error());
    return std::nullopt;
}

common::Expected<NamelessFile, int> NamelessFile::create(const std::string& folder, const std::string& hidden,
                                                         mode_t mode, bool unnamed) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return common::unexpected(errno);
    if (unnamed) {
        const int fd = ::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
        if (fd >= 0) return NamelessFile(dir, fd, {});
        // Only a file system without unnamed files (or a kernel without them) falls back.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            const int err = errno;
            ::close(dir);
            return common::unexpected(err);
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = temp_prefix(hidden) + temp_suffix();
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return NamelessFile(dir, fd, std::move(temp));
        if (errno != EEXIST) break;
    }
    const int err = errno;
    ::close(dir);
    return common::unexpected(err);
}

NamelessFile::~NamelessFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    if (dir_ >= 0) ::close(dir_);
}

int NamelessFile::link_as(const std::string& name) {
    int rc;
    if (temp_.empty()) {
        // Linking a descriptor directly (AT_EMPTY_PATH) needs a privilege; its /proc name does not.
        const std::string self = fmt::format("/proc/self/fd/{}", fd_);
        rc = ::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) rc = ::linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH);
    } else {
        rc = ::renameat2(dir_, temp_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that kind of rename: a second link fails just as well on a taken name.
            rc = ::linkat(dir_, temp_.c_str(), dir_, name.c_str(), 0);
            if (rc == 0) ::unlinkat(dir_, temp_.c_str(), 0);
        }
        if (rc == 0) temp_.clear();
    }
    if (rc != 0) return errno;
    // Make the new name itself durable.
    ::fsync(dir_);
    return 0;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int copy_all(int from, std::uint64_t size, int to) {
    off_t at = 0;
    // sendfile copies from the page cache straight into the file: the bytes never pass through this process.
    while (static_cast<std::uint64_t>(at) < size) {
        const std::uint64_t left = size - static_cast<std::uint64_t>(at);
        const ssize_t n = ::sendfile(to, from, &at, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
        if (n > 0) continue;
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        break;  // a pair of files sendfile does not take: copied through a buffer below
    }
    std::vector<char> buffer;
    while (static_cast<std::uint64_t>(at) < size) {
        if (buffer.empty()) buffer.resize(1 << 20);
        const std::uint64_t left = size - static_cast<std::uint64_t>(at);
        const ssize_t n = ::pread(from, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        if (int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return err;
        at += n;
    }
    return 0;
}

int remove_stale_temps(const std::string& path) {
    auto [folder, name] = split(path);
    const std::string prefix = temp_prefix(name);
    // As the folders' rules say: a link is followed in the user's own folders only.
    const int nofollow = platform::folders::in_private_fallback(folder) ? O_NOFOLLOW : 0;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name.size() != prefix.size() + TEMP_SUFFIX || entry_name.substr(0, prefix.size()) != prefix)
            continue;
        bool letters = true;
        for (char c : entry_name.substr(prefix.size()))
            letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        struct stat st;
        // Looked at and removed through the open folder, so a folder swapped meanwhile changes nothing.
        if (!letters || fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlinkat(fd, entry->d_name, 0) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

int remove_stale_temps_linked(const std::string& path) {
    if (!platform::folders::check_dir(platform::folders::parent_of(path))) return 0;
    int removed = remove_stale_temps(path);
    // A save through a link makes its temporary file beside the file the link names.
    if (auto linked = linked_file(path); linked && *linked != path) removed += remove_stale_temps(*linked);
    return removed;
}

common::Expected<std::string> linked_file(const std::string& path) {
    // The private fallback is no folder of the user's making: a link there is not the user's to follow.
    if (folders::in_private_fallback(folders::parent_of(path))) return path;
    constexpr int MAX_LINKS = 40;  // the kernel's own bound on a chain of links
    std::string file = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        // Missing (a link naming nothing yet) or out of reach: the writer creates it or says why not.
        if (::lstat(file.c_str(), &st) != 0) return file;
        if (!S_ISLNK(st.st_mode)) {
            if (links == 0 || S_ISREG(st.st_mode)) return file;
            return common::unexpected(not_regular(st.st_mode));
        }
        if (links == MAX_LINKS) return fail(ELOOP);
        std::vector<char> target(PATH_MAX);
        const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
        if (n < 0) return fail(errno);
        if (static_cast<std::size_t>(n) == target.size()) return fail(ENAMETOOLONG);
        std::string named(target.data(), static_cast<std::size_t>(n));
        // A relative link names a file from the folder that holds the link.
        file = named.starts_with('/') ? named : folders::join(folders::parent_of(file), named);
    }
}

common::Status write_linked(const std::string& path, std::string_view bytes) {
    auto file = linked_file(path);
    if (!file) return common::unexpected(std::move(file.error()));
    return write(*file, bytes);
}

common::Status write(const std::string& path, std::string_view bytes) {
    auto [folder, name] = split(path);
    std::string temp = folders::join(folder, temp_prefix(name) + "XXXXXX");
    // mkstemp opens with O_EXCL (never through a link) and mode 0600.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(err);
    };
    if (int err = write_all(fd, bytes)) return abandon(err);
    if (fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(err);
    }
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace platform::safe_file
