#include "shell/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

std::shared_ptr<const Body> Body::adopt(int fd) {
    if (fd < 0) return nullptr;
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

}  // namespace shell
