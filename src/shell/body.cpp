/*
 * Carries bytes between processes as memory-file descriptors: one half takes ownership of a
 * received, sealed file, the other fills a new one for an answer.
 */
#include "shell/body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

std::shared_ptr<const Body> Body::adopt(int fd) {
    if (fd < 0) return nullptr;
    // All three seals are required together: without them the size read once by `fstat` could stop
    // matching the file.
    constexpr int NEEDED = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
    struct stat st {};
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & NEEDED) != NEEDED || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const Body>(new Body(fd, static_cast<std::uint64_t>(st.st_size)));
}

Body::~Body() { ::close(fd_); }

int memory_file_holding(const void* data, std::size_t size) {
    const int fd = ::memfd_create("dovrel-answer", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // `close` may change errno, so the cause is saved first; a write of zero bytes is
            // reported as EIO.
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            errno = e;
            return -1;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace shell
