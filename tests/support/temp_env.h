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

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file (created 0600); false on failure.
bool write_file(const std::string& path, const std::string& bytes);

}  // namespace support
