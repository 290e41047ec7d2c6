/*
 * Builds and saves a desktop entry that launches an executable with FLAG, and looks for FLAG in
 * argument lists. enable settles on a path for the running program and hands it to enable_for,
 * which checks it, gets the text from entry_text and saves it at entry_path. FLAG ties the two
 * halves together: entry_text puts it on the Exec line, and started_at_login later compares
 * against it. Nothing is remembered between calls.
 */
#include "app/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <glib.h>

#include "common/config.h"
#include "platform/folders.h"
#include "platform/safe_file.h"
#include "updates/install.h"

namespace app::autostart {
namespace {

constexpr char NOT_SUPPORTED[] = "start at login is not supported here";

}  // namespace

bool started_at_login(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == FLAG) return true;
    }
    return false;
}

bool started_at_login() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each argument ends in a NUL, so "app\0--autostart\0" gives "app" from the NUL at 3 and
        // "--autostart" from the one at 15. An unreadable file gives no arguments and so false.
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return started_at_login(args);
}

std::string entry_path() {
    std::string base = platform::folders::base(platform::folders::Kind::Config);
    if (base.empty()) return {};
    return platform::folders::join(platform::folders::join(base, "autostart"),
                                   std::string(common::config::IDENTIFIER) + ".desktop");
}

std::string quote_exec_argument(std::string_view argument) {
    // Two layers: inside double quotes the Exec rules escape " ` $ \ with a backslash, and the
    // value's own string escapes then double every backslash; "%" is written "%%" so it is never a
    // field code. Line breaks and tabs use the value's escapes.
    std::string out = "\"";
    for (char c : argument) {
        switch (c) {
            case '"':
            case '`':
            // The literal is two backslashes, so "$" becomes \\$ in the file: string unescaping
            // leaves \$, and Exec unquoting then leaves "$". A backslash needs four for the same
            // reason.
            case '$': out += "\\\\"; out += c; break;
            case '\\': out += "\\\\\\\\"; break;
            case '%': out += "%%"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += "\"";
    return out;
}

common::Expected<std::string> entry_text(const std::string& executable) {
    if (!g_utf8_validate(executable.data(), static_cast<gssize>(executable.size()), nullptr)) {
        return common::unexpected(NOT_SUPPORTED);
    }
    for (unsigned char c : executable) {
        // Only the three control characters that quote_exec_argument can escape get through; the
        // rest, DEL included, make the path unusable.
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return common::unexpected(NOT_SUPPORTED);
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={} {}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        common::config::PRODUCT_NAME, quote_exec_argument(executable), FLAG);
}

common::Status enable_for(const std::string& executable) {
    struct stat st {};
    if (stat(executable.c_str(), &st) != 0) return common::unexpected(fmt::format("app path doesn't exist: {}", executable));
    // An empty path has already failed in stat and is reported as nonexistent; a relative path
    // that does exist gets this message.
    if (executable.empty() || executable.front() != '/') {
        return common::unexpected(fmt::format("app path is not absolute: {}", executable));
    }
    auto text = entry_text(executable);
    if (!text) return common::unexpected(text.error());
    std::string path = entry_path();
    if (path.empty()) return common::unexpected("Failed to find home directory");
    if (auto made = platform::folders::ensure_dir(platform::folders::parent_of(path)); !made) return made;
    return platform::safe_file::write(path, *text);
}

common::Status enable() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no NUL and cuts long targets silently, so a result that fills the buffer may
    // be incomplete and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return common::unexpected(NOT_SUPPORTED);
    const std::string self(buf.data(), static_cast<std::size_t>(n));
    // Run from the per-user install: the entry names the stable path, which follows every update.
    const std::string stable = updates::install::stable_launcher();
    // realpath resolves the links in the stable path, so equality with self means that path
    // currently leads to the running program. It returns null when the path doesn't resolve, and
    // then the entry names self.
    if (char* resolved = stable.empty() ? nullptr : realpath(stable.c_str(), nullptr)) {
        const bool same = self == resolved;
        free(resolved);
        if (same) return enable_for(stable);
    }
    return enable_for(self);
}

}  // namespace app::autostart
