#include "offline_cache/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/folders.h"
#include "platform/safe_file.h"

namespace offline_cache {
namespace {

std::string errno_text() { return std::strerror(errno); }

// A file descriptor closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports close's own failure.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

struct Split {
    std::string dir;
    std::string name;
};

Split split(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the folder, as the folders' rules say (in the private fallback a real folder of ours, closed to
// others; in the user's own folders the folder a link names too); every later step works relative to this
// descriptor, so the folder cannot be swapped meanwhile. An invalid descriptor (no error) when the folder
// does not exist.
common::Expected<Fd> open_folder(const std::string& dir) {
    const bool shared = platform::folders::in_private_fallback(dir);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0)));
    if (!fd.valid()) {
        if (errno == ENOENT) return Fd();
        return common::unexpected(errno_text());
    }
    if (!shared) return fd;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return common::unexpected(errno_text());
    if (auto ours = platform::folders::check_ours(st); !ours) return common::unexpected(ours.error());
    return fd;
}

}  // namespace

std::string file_for(std::string_view api_base) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(api_base.data(), api_base.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return platform::folders::join(
        platform::folders::app_dir(platform::folders::Kind::Data),
        fmt::format("offline-cache-{:02x}{:02x}{:02x}{:02x}.bin", digest[0], digest[1], digest[2], digest[3]));
}

std::string temp_file(const std::string& path) { return path + ".tmp"; }

common::Status write_atomically(const std::string& path, std::string_view bytes) {
    const Split where = split(path);
    if (auto made = platform::folders::ensure_dir(where.dir); !made) return made;
    auto folder = open_folder(where.dir);
    if (!folder) return common::unexpected(folder.error());
    if (!folder->valid()) return common::unexpected(std::strerror(ENOENT));
    const int dir = folder->get();

    // A temporary file left by an earlier failure, or anything planted under its name, goes first, so
    // the file written is always a new one of ours with mode 0600.
    const std::string temp = where.name + ".tmp";
    if (unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) return common::unexpected(errno_text());
    Fd file(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return common::unexpected(errno_text());

    if (int err = platform::safe_file::write_all(file.get(), bytes)) return common::unexpected(std::strerror(err));
    if (fdatasync(file.get()) != 0) return common::unexpected(errno_text());
    if (file.close() != 0) return common::unexpected(errno_text());
    if (renameat(dir, temp.c_str(), dir, where.name.c_str()) != 0) return common::unexpected(errno_text());
    // Make the rename itself durable; the data is already on disk, so a failure here loses nothing.
    (void)fsync(dir);
    return {};
}

std::optional<FileContent> read_file(const std::string& path, std::uint64_t limit) {
    const Split where = split(path);
    auto folder = open_folder(where.dir);
    if (!folder || !folder->valid()) return std::nullopt;
    // O_NONBLOCK: a FIFO put in the file's place must not hang the read; only regular files are read.
    Fd file(openat(folder->get(), where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    FileContent content;
    content.size = static_cast<std::uint64_t>(st.st_size);
    if (content.size > limit) return content;
    std::string bytes(content.size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    content.size = done;
    content.bytes = std::move(bytes);
    return content;
}

common::Status remove_file(const std::string& path) {
    const Split where = split(path);
    auto folder = open_folder(where.dir);
    if (!folder) return common::unexpected(folder.error());
    if (!folder->valid()) return {};
    if (unlinkat(folder->get(), where.name.c_str(), 0) != 0 && errno != ENOENT) {
        return common::unexpected(errno_text());
    }
    return {};
}

}  // namespace offline_cache
