// The app's own updater: asks the update endpoint over HTTPS (libcurl), downloads the package whole,
// verifies its minisign signature and the version that the signature's trusted comment names, and
// installs it per user (install.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/expected.h"
#include "platform/proxy.h"
#include "updates/updates.h"

namespace updates {

struct UpdaterSettings {
    std::string key;       // the update key as the build carries it
    std::string current;   // the running version
    std::string install_root;  // install::root()
    std::size_t max_release = 1 << 20;            // bytes of the release record
    std::size_t max_package = std::size_t(512) << 20;  // bytes of a package
    std::chrono::seconds connect_timeout{10};
    // A transfer slower than this many bytes a second for that long is given up.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{30};
    // The whole of one request, from connecting to its last byte: a server trickling just above the low
    // speed would otherwise hold the check, and its lock, for as long as it likes. A package at the size
    // cap needs about 300 KB/s to come within its bound.
    std::chrono::milliseconds release_timeout = std::chrono::minutes(1);
    std::chrono::milliseconds package_timeout = std::chrono::minutes(30);
    // Names the proxies of each request's address, each redirect's too, tried in turn: the desktop's, as the
    // pages have them.
    platform::proxy::Resolver resolver = platform::proxy::system();
    // Tests only: trust this CA file instead of the system's store.
    std::string test_ca_file;
};

// The updater of this build for `endpoint`: its key, its version, the user's install folder.
common::Expected<std::unique_ptr<Updater>> self_updater(const std::string& endpoint, const std::string& key);
common::Expected<std::unique_ptr<Updater>> self_updater(const std::string& endpoint, UpdaterSettings settings);

}  // namespace updates
