// A recording notification server on the session bus (org.freedesktop.Notifications): it answers Notify
// with ids 1, 2, ..., keeps every notification it received with the moment it arrived, can invoke an
// action of one (the ActionInvoked signal) and announces the capabilities it is given. It also records
// the launcher entry's badge (com.canonical.Unity.LauncherEntry "Update") that anyone sends on the bus.
// Serves on a thread of its own; stops when it goes out of scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

class NotificationServer {
public:
    struct Received {
        std::uint32_t id = 0;
        std::string app_name, summary, body;
        std::vector<std::string> actions;  // key, label, key, label, ...
        std::chrono::steady_clock::time_point at;
    };
    struct Badge {
        std::string app_uri;
        std::optional<std::int64_t> count;
        std::optional<bool> visible;
    };

    // Owns the name on the session bus, or fails the test (running() false).
    explicit NotificationServer(std::vector<std::string> capabilities = {"body", "body-markup", "actions"});
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool running() const { return running_; }
    std::vector<Received> received();
    // Waits until `count` notifications arrived; false after `timeout`.
    bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Emits ActionInvoked for a received notification, after ActivationToken with `token` when one is given.
    void invoke(std::uint32_t id, const std::string& action = "default", const std::string& token = "");
    std::vector<Badge> badges();
    // Waits for a badge update that satisfies `count` (the count shown, or none for cleared).
    bool wait_for_badge(std::optional<std::int64_t> shown, std::chrono::milliseconds timeout = std::chrono::seconds(15));

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    bool running_ = false;
};

}  // namespace support
