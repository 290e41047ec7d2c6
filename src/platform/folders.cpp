#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/config.h"

namespace platform::folders {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

}  // namespace

std::string home() {
    std::string h = env("HOME");
    if (!h.empty()) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

std::string base(Kind kind) {
    const char* var = nullptr;
    const char* below_home = nullptr;
    switch (kind) {
        case Kind::Config: var = "XDG_CONFIG_HOME"; below_home = ".config"; break;
        case Kind::State: var = "XDG_STATE_HOME"; below_home = ".local/state"; break;
        case Kind::Data: var = "XDG_DATA_HOME"; below_home = ".local/share"; break;
        case Kind::Cache: var = "XDG_CACHE_HOME"; below_home = ".cache"; break;
    }
    // A relative value is invalid by the base-directory rules and is ignored.
    std::string v = env(var);
    if (absolute(v)) return v;
    std::string h = home();
    if (h.empty()) return {};
    return join(h, below_home);
}

std::string private_fallback() {
    std::string runtime = env("XDG_RUNTIME_DIR");
    if (absolute(runtime)) return join(runtime, APP_FOLDER);
    return fmt::format("/tmp/dovrel-{}", static_cast<unsigned long>(getuid()));
}

bool in_private_fallback(const std::string& dir) {
    const std::string fallback = private_fallback();
    return dir.compare(0, fallback.size(), fallback) == 0 &&
           (dir.size() == fallback.size() || dir[fallback.size()] == '/');
}

common::Status check_ours(const struct stat& st) {
    if (st.st_uid != geteuid()) return common::unexpected("owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return common::unexpected("writable by other users");
    return {};
}

std::string app_dir(Kind kind) {
    std::string b = base(kind);
    if (b.empty()) return private_fallback();
    return join(b, APP_FOLDER);
}

std::string web_dir(Kind kind) {
    std::string b = base(kind);
    if (b.empty()) return join(private_fallback(), kind == Kind::Cache ? "web-cache" : "web");
    b = join(b, common::config::PACKAGE_NAME);
    return kind == Kind::Cache ? b : join(b, "web");
}

common::Status ensure_dir(const std::string& dir) {
    if (dir.empty()) return common::unexpected("no folder");
    // Create each missing folder from the top down; existing ones are left as they are.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (part.empty() || part.back() == '/') continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return common::unexpected(std::strerror(errno));
    }
    return check_dir(dir);
}

namespace {

// `ensure_dir`, then a look at the folder itself, or at the one a link in the user's own folders names.
common::Expected<struct stat> ensure_and_look(const std::string& dir) {
    if (auto made = ensure_dir(dir); !made) return common::unexpected(made.error());
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return common::unexpected(std::strerror(errno));
    return st;
}

}  // namespace

common::Status ensure_private_dir(const std::string& dir) {
    auto st = ensure_and_look(dir);
    if (!st) return common::unexpected(st.error());
    if ((st->st_mode & 077) != 0 && chmod(dir.c_str(), st->st_mode & 0700) != 0)
        return common::unexpected(std::strerror(errno));
    return {};
}

common::Status check_dir(const std::string& dir) {
    const bool shared = in_private_fallback(dir);
    struct stat st {};
    if ((shared ? lstat(dir.c_str(), &st) : stat(dir.c_str(), &st)) != 0) return common::unexpected(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return common::unexpected(std::strerror(ENOTDIR));
    return shared ? check_ours(st) : common::Status{};
}

namespace {

// A folder that a name is looked up in on the way to a program folder: another user who may write to it could
// put an entry of theirs in place of the next name. Sticky, it lets nobody but its owner and root move others'
// entries, and the next name is then held to the same rules: a link, the user's or root's; a folder, looked
// up in next or the program folder itself. `where` names it in the error.
common::Status check_on_the_way(const std::string& dir, const char* where) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return common::unexpected(std::strerror(errno));
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return common::unexpected(fmt::format("{} is owned by another user", where));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return common::unexpected(fmt::format("{} is writable by other users", where));
    return {};
}

// The real path of the folder `path`, followed a name at a time from "/" as the system follows it, each
// folder a name is looked up in checked first (check_on_the_way: "its folder" for the one that holds the
// folder's name, or a link's it leads through, "a folder on the way" for those above), and a missing folder
// made (mode 0700) only once the folders above it passed. Whoever owns a link can point it elsewhere at any
// time: every link met on the way, each one of a chain of links too, must be this user's or root's.
common::Expected<std::string> walk_to_program_dir(const std::string& path) {
    std::vector<std::string> names;  // still to follow, the next one last
    const auto push = [&names](std::string_view p) {
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= p.size();) {
            std::size_t end = std::min(p.find('/', start), p.size());
            if (end > start) parts.emplace_back(p.substr(start, end - start));
            start = end + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    if (!absolute(path)) {
        std::vector<char> cwd(PATH_MAX);
        if (!getcwd(cwd.data(), cwd.size())) return common::unexpected(std::strerror(errno));
        push(cwd.data());
    }
    std::string real;  // "" is "/"
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            real.erase(std::min(real.rfind('/'), real.size()));
            continue;
        }
        const char* where = names.empty() ? "its folder" : "a folder on the way";
        if (auto passed = check_on_the_way(real.empty() ? "/" : real, where); !passed)
            return common::unexpected(passed.error());
        const std::string next = real + "/" + name;
        struct stat st {};
        if (lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return common::unexpected(std::strerror(errno));
            if (mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) return common::unexpected(std::strerror(errno));
            if (lstat(next.c_str(), &st) != 0) return common::unexpected(std::strerror(errno));
        }
        if (!S_ISLNK(st.st_mode)) {
            real = next;
            continue;
        }
        if (st.st_uid != geteuid() && st.st_uid != 0) return common::unexpected("a link on the way is owned by another user");
        if (++links > 40) return common::unexpected(std::strerror(ELOOP));
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return common::unexpected(std::strerror(errno));
        if (static_cast<std::size_t>(n) >= target.size()) return common::unexpected(std::strerror(ENAMETOOLONG));
        if (target[0] == '/') real.clear();
        push(std::string_view(target.data(), static_cast<std::size_t>(n)));
    }
    return real.empty() ? std::string("/") : real;
}

}  // namespace

common::Status ensure_program_dir(const std::string& dir) {
    if (dir.empty()) return common::unexpected("no folder");
    auto real = walk_to_program_dir(dir);
    if (!real) return common::unexpected(real.error());
    struct stat st {};
    if (lstat(real->c_str(), &st) != 0) return common::unexpected(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return common::unexpected(std::strerror(ENOTDIR));
    return check_ours(st);
}

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

}  // namespace platform::folders
