#include "updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/folders.h"
#include "updates/version.h"

namespace updates::install {
namespace {

namespace fs = std::filesystem;

// The second folder of a version: a reinstall of the version `current` names goes there, and the next one
// back to versions/<version>. A version never holds "~".
constexpr char REINSTALL_SUFFIX[] = "~2";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string os_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Why an entry of the package was not unpacked: refused (the package's fault), or not written (this
// machine's: a full disk, say).
struct Fault {
    bool refused = true;
    std::string text;
};

common::Unexpected<Fault> refused(std::string why) { return common::unexpected(Fault{true, std::move(why)}); }
// A call that failed as it wrote: "exists" means the package holds two entries of one name; any other
// error is this machine's.
common::Unexpected<Fault> not_written(const char* call) { return common::unexpected(Fault{errno == EEXIST, os_error(call)}); }

// The components of a path inside the archive; refuses an absolute path and "..".
common::Expected<std::vector<std::string>> components(std::string_view path) {
    if (!path.empty() && path.front() == '/') return common::unexpected("absolute path");
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto end = path.find('/');
        auto part = path.substr(0, end);
        if (part == "..") return common::unexpected("\"..\" in the path");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return parts;
}

// Opens the folder made of the first `count` parts under `root`, creating missing ones when asked. A part
// that is a link (or not a folder) is refused: nothing is ever written through a link.
common::Expected<Fd, Fault> open_dir(int root, const std::vector<std::string>& parts, size_t count, bool create) {
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return not_written("dup");
    for (size_t i = 0; i < count; ++i) {
        if (create && ::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return not_written("mkdir");
        Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return refused("its folder is a link or a file");
        current = std::move(next);
    }
    return current;
}

// Makes room for a new non-folder entry of that name (an archive may hold a path twice).
void remove_file(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) ::unlinkat(dir, name.c_str(), 0);
}

// A link target, read from the link's folder (`depth` folders below the tree's top), must stay in the tree.
bool stays_inside(std::string_view target, size_t depth) {
    if (target.empty() || target.front() == '/') return false;
    long level = static_cast<long>(depth);
    while (!target.empty()) {
        auto end = target.find('/');
        auto part = target.substr(0, end);
        if (part == "..") {
            if (--level < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++level;
        }
        if (end == std::string_view::npos) break;
        target.remove_prefix(end + 1);
    }
    return true;
}

common::Expected<void, Fault> write_entry(archive* a, archive_entry* entry, int root, const std::vector<std::string>& parts) {
    const mode_t mode = archive_entry_mode(entry);
    if (mode & (S_ISUID | S_ISGID)) return refused("set-id bits");
    // Nobody but the owner may change the installed program: group and other write bits are dropped.
    const mode_t perm = (mode & 0755) | 0600;
    const std::string& name = parts.back();

    if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = components(hardlink);
        if (!target || target->empty()) return refused("a hard link to outside the tree");
        auto from = open_dir(root, *target, target->size() - 1, false);
        if (!from) return refused("a hard link to outside the tree");
        struct stat st;
        if (::fstatat(from->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            return refused("a hard link to something that is not a file of the tree");
        }
        auto dir = open_dir(root, parts, parts.size() - 1, true);
        if (!dir) return common::unexpected(dir.error());
        remove_file(dir->get(), name);
        if (::linkat(from->get(), target->back().c_str(), dir->get(), name.c_str(), 0) != 0) return not_written("link");
        return {};
    }

    auto dir = open_dir(root, parts, parts.size() - 1, true);
    if (!dir) return common::unexpected(dir.error());
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            if (::mkdirat(dir->get(), name.c_str(), perm | 0700) != 0) {
                struct stat st;
                if (errno != EEXIST || ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                    return not_written("mkdir");
                }
            }
            return {};
        }
        case AE_IFREG: {
            remove_file(dir->get(), name);
            Fd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.get() < 0) return not_written("open");
            const void* block;
            size_t size;
            la_int64_t offset;
            for (;;) {
                int r = archive_read_data_block(a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return refused(fmt::format("unreadable data: {}", archive_error_string(a)));
                const char* p = static_cast<const char*>(block);
                while (size > 0) {
                    ssize_t n = ::pwrite(file.get(), p, size, offset);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return not_written("write");
                    p += n;
                    offset += n;
                    size -= static_cast<size_t>(n);
                }
            }
            // A file that ends in a hole has no data block at its end: its size comes from the entry.
            if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0) return not_written("truncate");
            if (::fchmod(file.get(), perm) != 0) return not_written("chmod");
            if (::fsync(file.get()) != 0) return not_written("fsync");
            return {};
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (!target || !stays_inside(target, parts.size() - 1)) return refused("a link that leads out of the tree");
            remove_file(dir->get(), name);
            if (::symlinkat(target, dir->get(), name.c_str()) != 0) return not_written("symlink");
            return {};
        }
        case AE_IFCHR:
        case AE_IFBLK: return refused("a device node");
        case AE_IFIFO: return refused("a FIFO");
        case AE_IFSOCK: return refused("a socket");
        default: return refused("an entry of unknown kind");
    }
}

// Every link of the unpacked tree, followed through the links that exist now, must end inside it: links
// that are each harmless alone can lead out together ("a" -> ".", "b" -> "a/..").
common::Status links_stay_inside(const std::string& dir) {
    std::error_code error;
    const fs::path top = fs::canonical(dir, error);
    if (error) return common::unexpected(error.message());
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        auto resolved = fs::weakly_canonical(it->path(), error);
        if (error) {
            return common::unexpected(fmt::format("the package holds an unsafe entry {}: {}",
                                                  fs::relative(it->path(), dir).string(), error.message()));
        }
        auto rel = resolved.lexically_relative(top);
        if (rel.empty() || *rel.begin() == "..") {
            return common::unexpected(fmt::format("the package holds an unsafe entry {}: a link that leads out of the tree",
                                                  fs::relative(it->path(), dir).string()));
        }
    }
    if (error) return common::unexpected(error.message());
    return {};
}

// A link is followed: the install root and versions/ may be links to the user's own folders (the tree's
// own links never come here).
common::Status sync_path(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return common::unexpected(os_error("sync"));
    return {};
}

// Every folder of the unpacked tree is synced (its files were as they were written), so that after a
// power loss the tree is whole before anything names it.
common::Status sync_folders(const std::string& dir) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_directory(error) || it->is_symlink(error)) continue;
        if (auto synced = sync_path(it->path().string()); !synced) return synced;
    }
    if (error) return common::unexpected(error.message());
    return sync_path(dir);
}

// The folder of versions/ that `current` names; empty when it names none.
std::string current_folder(const std::string& versions, const std::string& link) {
    std::error_code error;
    for (auto it = fs::directory_iterator(versions, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code not_same;
        if (fs::equivalent(it->path(), link, not_same)) return it->path().filename().string();
    }
    return {};
}

// Keeps the new tree and the one `current` named before: an app started from that one may still run, and
// every web process it starts loads its extension from there. The rest, older trees and what cut-short
// installs left, is removed.
void remove_others(const std::string& versions, const std::string& kept, const std::string& before) {
    std::error_code error;
    std::vector<fs::path> others;
    for (auto it = fs::directory_iterator(versions, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name != kept && name != before) others.push_back(it->path());
    }
    for (const auto& path : others) fs::remove_all(path, error);
}

}  // namespace

std::string root() {
    const std::string base = platform::folders::base(platform::folders::Kind::Data);
    if (base.empty()) return {};
    return platform::folders::join(base, FOLDER);
}

std::string stable_launcher() {
    const std::string top = root();
    if (top.empty()) return {};
    return top + "/current/" + LAUNCHER;
}

common::Status extract(std::string_view package, const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) return common::unexpected(os_error("mkdir"));
    Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) return common::unexpected(os_error("open"));

    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return common::unexpected(fmt::format("the package is not a readable archive: {}", archive_error_string(a.get())));
    }
    archive_entry* entry;
    for (;;) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            return common::unexpected(fmt::format("the package is not a readable archive: {}", archive_error_string(a.get())));
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string path = raw ? raw : "";
        auto parts = components(path);
        common::Expected<void, Fault> written;
        if (!parts) written = refused(parts.error());
        else if (!parts->empty()) written = write_entry(a.get(), entry, top.get(), *parts);
        if (!written) {
            const Fault& fault = written.error();
            if (fault.refused) return common::unexpected(fmt::format("the package holds an unsafe entry {}: {}", path, fault.text));
            return common::unexpected(fmt::format("{} could not be written: {}", path, fault.text));
        }
    }
    if (auto inside = links_stay_inside(dir); !inside) return inside;
    return sync_folders(dir);
}

common::Status install_package(const std::string& root, std::string_view version, std::string_view package) {
    if (root.empty()) return common::unexpected("no folder for the per-user install");
    auto parsed = parse_version(version);  // a version is also a safe folder name: no "/", never "." or ".."
    if (!parsed) return common::unexpected(parsed.error());
    const std::string versions = root + "/versions";
    if (auto ours = platform::folders::ensure_program_dir(root); !ours)
        return common::unexpected(fmt::format("cannot use the install folder: {}", ours.error()));
    if (auto ours = platform::folders::ensure_program_dir(versions); !ours)
        return common::unexpected(fmt::format("cannot use versions/: {}", ours.error()));

    const std::string link = root + "/current";
    // The tree `current` names is never taken away from its name, nor removed: a version goes to
    // versions/<version>, or, when that is the tree `current` names (a reinstall), to the version's other
    // folder.
    const std::string before = current_folder(versions, link);
    std::string name(version);
    if (name == before) name += REINSTALL_SUFFIX;
    std::error_code error;
    const std::string partial = versions + "/" + name + ".partial";
    const std::string final_dir = versions + "/" + name;
    // Neither is the tree `current` names: what is there was left by an install that was cut short, or is
    // an older copy, and is replaced.
    fs::remove_all(partial, error);
    fs::remove_all(final_dir, error);
    auto unpacked = extract(package, partial);
    if (unpacked) {
        struct stat st;
        const std::string launcher = partial + "/" + LAUNCHER;
        if (::lstat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
            unpacked = common::unexpected(fmt::format("the package holds no program {}", LAUNCHER));
        }
    }
    if (!unpacked) {
        fs::remove_all(partial, error);
        return unpacked;
    }
    if (::rename(partial.c_str(), final_dir.c_str()) != 0) {
        auto not_renamed = os_error("rename");
        fs::remove_all(partial, error);
        return common::unexpected(not_renamed);
    }
    if (auto synced = sync_path(versions); !synced) return synced;

    const std::string next = root + "/current.next";
    ::unlink(next.c_str());
    if (::symlink(("versions/" + name).c_str(), next.c_str()) != 0) return common::unexpected(os_error("symlink"));
    if (::rename(next.c_str(), link.c_str()) != 0) {
        auto not_swapped = os_error("rename");
        ::unlink(next.c_str());
        return common::unexpected(not_swapped);
    }
    if (auto synced = sync_path(root); !synced) return synced;
    remove_others(versions, name, before);
    return {};
}

}  // namespace updates::install
