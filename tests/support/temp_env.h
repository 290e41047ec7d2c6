// Test helpers: a private temporary folder removed with everything in it, and environment variables and
// the working folder set for the length of a test and restored afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets or unsets variables; the destructor gives each its earlier value back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// Makes `path` the working folder; the destructor gives the earlier one back.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& path);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string saved_;
};

// `env` with HOME at `home` and no XDG_*_HOME of its own, so that a program started with it keeps all it
// writes under that home.
std::map<std::string, std::string> with_home(std::map<std::string, std::string> env, const std::string& home);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file (created 0600); false on failure.
bool write_file(const std::string& path, const std::string& bytes);

// A memory file holding `bytes` as the web-process extension hands a page's bytes over: sealed against
// writing, growing and shrinking (unless `sealed` is false), read from its start. Its descriptor, or -1.
int memory_file(const std::string& bytes, bool sealed = true);

}  // namespace support
