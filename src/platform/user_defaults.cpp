/*
 * Keeps boolean preferences in a GLib key file that is parsed from disk again on each call, with
 * nothing cached in between. A lookup asks the parsed file for one key; a change alters that key
 * in the parsed copy and writes the whole text back.
 */
#include "platform/user_defaults.h"

#include <glib.h>

#include <memory>

#include "platform/folders.h"
#include "platform/safe_file.h"

namespace platform::user_defaults {
namespace {

constexpr char GROUP[] = "Defaults";

struct KeyFileDeleter {
    void operator()(GKeyFile* kf) const { g_key_file_free(kf); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// The file's contents; an empty key file when it is missing or unreadable.
KeyFile load() {
    KeyFile kf(g_key_file_new());
    std::string path = file();
    // When the folder check fails the key file stays empty, so lookups find no key.
    if (!folders::check_dir(folders::parent_of(path))) return kf;
    if (auto text = safe_file::read_small_or_log(path)) {
        // Comments are kept in the parsed copy so that `set_bool`, which rewrites the whole file,
        // does not drop them.
        g_key_file_load_from_data(kf.get(), text->data(), text->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    }
    return kf;
}

}  // namespace

std::string file() { return folders::join(folders::app_dir(folders::Kind::Config), "user-defaults.ini"); }

bool has(const std::string& key) {
    KeyFile kf = load();
    return g_key_file_has_key(kf.get(), GROUP, key.c_str(), nullptr);
}

std::optional<bool> get_bool(const std::string& key) {
    KeyFile kf = load();
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(kf.get(), GROUP, key.c_str(), &error);
    // FALSE comes back both for a stored false and for a failure; only `error` tells them apart.
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return value != FALSE;
}

common::Status set_bool(const std::string& key, bool value) {
    KeyFile kf = load();
    g_key_file_set_boolean(kf.get(), GROUP, key.c_str(), value);
    gsize length = 0;
    gchar* data = g_key_file_to_data(kf.get(), &length, nullptr);
    std::string text(data ? data : "", data ? length : 0);
    g_free(data);
    std::string path = file();
    // `file` creates nothing, so the folder must exist before the write.
    if (auto made = folders::ensure_dir(folders::parent_of(path)); !made) return made;
    return safe_file::write_linked(path, text);
}

}  // namespace platform::user_defaults
