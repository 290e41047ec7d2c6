#include "platform/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "common/url.h"
#include "platform/folders.h"
#include "platform/safe_file.h"

namespace platform::logging {
namespace {

std::atomic<FileLogger*> installed{nullptr};

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN ";
        case Level::Info: return "INFO ";
        default: return nullptr;
    }
}

}  // namespace

std::string format_line(Level level, std::chrono::system_clock::time_point when, std::string_view message) {
    const char* name = level_name(level);
    if (!name) return {};
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string left_out;
    if (message.size() > MAX_MESSAGE) {
        std::size_t keep = MAX_MESSAGE;
        // Back up over UTF-8 continuation bytes so no character is cut in two.
        while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
        left_out = fmt::format(" [{} bytes left out]", message.size() - keep);
        message = message.substr(0, keep);
    }
    std::string line;
    line.reserve(28 + message.size() + left_out.size());
    line.append(stamp).append(" ").append(name).append(" ").append(message).append(left_out).append("\n");
    return line;
}

std::string log_file() {
    return platform::folders::join(platform::folders::app_dir(platform::folders::Kind::State), "dovrel.log");
}

std::string rotated(const std::string& path, std::uint64_t n) { return path + "." + std::to_string(n); }

FileLogger::FileLogger(std::string path, bool echo, std::uint64_t rotate_at)
    : path_(std::move(path)), echo_(echo), rotate_at_(rotate_at) {
    std::lock_guard lock(mutex_);
    open_locked();
}

FileLogger::~FileLogger() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLogger::install(std::string path, bool echo) {
    if (installed.load(std::memory_order_acquire)) return;
    auto* logger = new FileLogger(std::move(path), echo);
    FileLogger* expected = nullptr;
    // The installed logger lives until the process ends; a second one is dropped.
    if (!installed.compare_exchange_strong(expected, logger)) delete logger;
}

bool FileLogger::enabled(Level level) const { return level_name(level) != nullptr; }

// Opens the file for appending, creating it when missing: a regular file, in a folder that ensure_dir takes
// (the user's own as the user made it; in the private fallback, only one of ours). A link at the path in the
// user's own folders is written through to the regular file it names, which is created when the link names
// nothing yet; a link to anything else is never opened, nor is a link in the private fallback.
bool FileLogger::open_locked() {
    std::string parent = platform::folders::parent_of(path_);
    if (!parent.empty() && !platform::folders::ensure_dir(parent)) return false;
    auto file = platform::safe_file::linked_file(path_);
    if (!file) return false;
    int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    file_ = std::move(*file);
    return true;
}

void FileLogger::log(Level level, std::string_view message) {
    if (!enabled(level)) return;
    std::string line = format_line(level, std::chrono::system_clock::now(), message);
    if (echo_) platform::safe_file::write_all(STDERR_FILENO, line);

    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        struct stat st {};
        if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > rotate_at_) {
            ::close(fd_);
            fd_ = -1;
            // The file written to turns over in its own folder: a link at the path keeps naming the live log,
            // which the next open creates again.
            ::unlink(rotated(file_, 2).c_str());
            ::rename(rotated(file_, 1).c_str(), rotated(file_, 2).c_str());
            ::rename(file_.c_str(), rotated(file_, 1).c_str());
        }
    }
    if (fd_ < 0 && !open_locked()) return;
    platform::safe_file::write_all(fd_, line);
}

void FileLogger::flush() { std::lock_guard lock(mutex_); }

void log(Level level, std::string_view message) {
    if (FileLogger* logger = installed.load(std::memory_order_acquire)) {
        logger->log(level, message);
        return;
    }
    std::string line = format_line(level, std::chrono::system_clock::now(), message);
    if (!line.empty()) platform::safe_file::write_all(STDERR_FILENO, line);
}

std::string redact_url(std::string_view text) {
    auto url = common::url::parse(text);
    if (!url) return fmt::format("(not a URL, {} bytes)", text.size());
    if (url->scheme() == "data") {
        // The media type is what stands before the first ";" or ","; the size is the payload's.
        std::string path = url->pathname();
        std::string type = path.substr(0, path.find_first_of(";,"));
        bool plain = type.size() <= 100;
        for (char c : type) plain = plain && c > ' ' && c < 0x7f;
        auto comma = text.find(',');
        std::size_t size = comma == std::string_view::npos ? 0 : text.size() - comma - 1;
        return fmt::format("data:{} ({} bytes)", plain ? type : "?", size);
    }
    std::string out = url->protocol();
    std::string href = url->href();
    if (href.compare(0, out.size() + 2, out + "//") == 0) out += "//" + url->host();
    return out + url->pathname();
}

std::string redact_url_if_needed(std::string_view text) {
    auto url = common::url::parse(text);
    if (url && url->username().empty() && url->password().empty() && url->search().empty() && url->hash().empty() &&
        url->scheme() != "data")
        return std::string(text);
    return redact_url(text);
}

void flush() {
    if (FileLogger* logger = installed.load(std::memory_order_acquire)) logger->flush();
}

}  // namespace platform::logging
