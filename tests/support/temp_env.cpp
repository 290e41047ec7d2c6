/*
 * Gives tests helpers for files, environment and working folder. The classes put things back in
 * their destructors, so the order of scopes decides the order of undoing. Environment and working
 * folder belong to the whole process, so other threads see the changes too.
 */
#include "temp_env.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovrel-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made read-only by a test must become writable again before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the second test keeps a link's target from having its
        // mode changed. The mode is set before the iterator steps into the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first change saves a value: if X was 0, is set to 1 and then unset, the destructor
    // still restores 0.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    return *this;
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

ScopedCwd::ScopedCwd(const std::string& path) : saved_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that does not open adds nothing, so a missing file and an empty one look alike to the
    // caller.
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

int memory_file(const std::string& bytes, bool sealed) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would fail.
    const int fd = memfd_create("test-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    (!sealed || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK) == 0);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor. Its offset is at the end after the write, so reading needs a
    // mapping, pread or a seek.
    return fd;
}

std::map<std::string, std::string> with_home(std::map<std::string, std::string> env, const std::string& home) {
    env["HOME"] = home;
    // Programs that follow the XDG rules prefer these variables to the defaults under HOME.
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) env.erase(var);
    return env;
}

}  // namespace support
