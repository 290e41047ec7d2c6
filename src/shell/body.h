// The bytes a page hands over beside a command's arguments (the file of saveDownload). The web-process
// extension puts them in a memory file, seals it against any further change and passes its descriptor with
// the call, so a large file crosses as one descriptor instead of text inside the message, and the command
// reads it where it runs, off the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace shell {

class Body {
public:
    // Takes `fd` (closed at once when refused): a regular file sealed against writing, growing and
    // shrinking, whose size then cannot change. Anything else is refused (none).
    static std::shared_ptr<const Body> adopt(int fd);

    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    Body(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// A new memory file holding `size` bytes from `data` (its offset left at their end): its descriptor, or -1
// with errno set. The other way round from Body: a large answer crosses to the web process in one.
int memory_file_holding(const void* data, std::size_t size);

}  // namespace shell
