#include "platform/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/folders.h"

namespace platform::safe_file {
namespace {

common::Status fail(const std::string& path, int err) {
    return common::unexpected(fmt::format("{}: {}", path, std::strerror(err)));
}

}  // namespace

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

common::Status write(const std::string& path, std::string_view bytes) {
    std::string folder = folders::parent_of(path);
    std::string name = path.substr(folder.empty() ? 0 : folder.size() + (folder == "/" ? 0 : 1));
    std::string temp = folders::join(folder.empty() ? "." : folder, "." + name + ".XXXXXX");
    // mkstemp opens with O_EXCL (never through a link) and mode 0600.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(path, errno);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(path, err);
    };
    if (int err = write_all(fd, bytes)) return abandon(err);
    if (fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(path, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(path, err);
    }
    // Make the rename itself durable.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace platform::safe_file
