// What the page commands call of the services, as small interfaces: each service registers its
// implementation with the shell as managed state under the interface's type (shell::State::manage), and
// the dispatcher looks it up when a command runs. A command whose service is not registered answers
// "the service is not running".
//
// Status records travel as their JSON text (the key order is the record's own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/commands.h"
#include "common/expected.h"
#include "shell/app.h"

namespace bridge {

// The workstation link: status, pairing and the signed-in member.
class WorkstationCommands {
public:
    virtual ~WorkstationCommands() = default;
    virtual std::string status() = 0;
    // Blocking (service client, keychain): called on the pool.
    virtual common::Expected<std::string> pair(shell::App& app, const std::string& code) = 0;
    virtual common::Status signed_in(shell::App& app, const std::optional<std::string>& access_token) = 0;
};

// The notifications service.
class NotificationsCommands {
public:
    virtual ~NotificationsCommands() = default;
    virtual std::string status() = 0;
    // Blocking: called on the pool.
    virtual common::Expected<std::string> signed_in(shell::App& app, const Registration& registration) = 0;
    virtual void signed_out(shell::App& app) = 0;
    // Saves the settings file.
    virtual common::Expected<std::string> set_show_names(shell::App& app, bool show) = 0;
};

// The member's sealed offline snapshot. Blocking: every call runs on the pool.
class OfflineCacheCommands {
public:
    virtual ~OfflineCacheCommands() = default;
    // The stored value's JSON text, or none.
    virtual std::optional<std::string> read() = 0;
    virtual common::Status write(nlohmann::json cache) = 0;
    virtual void wipe(const std::optional<std::string>& member) = 0;
};

// The update service.
class UpdatesCommands {
public:
    virtual ~UpdatesCommands() = default;
    virtual std::string status() = 0;
    // Checks, downloads and installs, then restarts the app (no return); otherwise the error text.
    // Waits on the network: called on the pool.
    virtual common::Status install_and_restart(shell::App& app) = 0;
};

}  // namespace bridge

namespace offline_cache {
class OfflineCache;
}
namespace workstation {
class Workstation;
}
namespace notifications {
class Notifications;
}
namespace updates {
class Updates;
}

namespace bridge {
// The offline cache service behind its commands.
class OfflineCacheAdapter : public OfflineCacheCommands {
public:
    explicit OfflineCacheAdapter(std::shared_ptr<offline_cache::OfflineCache> cache) : cache_(std::move(cache)) {}
    std::optional<std::string> read() override;
    common::Status write(nlohmann::json cache) override;
    void wipe(const std::optional<std::string>& member) override;

private:
    std::shared_ptr<offline_cache::OfflineCache> cache_;
};

// The workstation link behind its commands.
class WorkstationAdapter : public WorkstationCommands {
public:
    explicit WorkstationAdapter(std::shared_ptr<workstation::Workstation> ws) : ws_(std::move(ws)) {}
    std::string status() override;
    common::Expected<std::string> pair(shell::App& app, const std::string& code) override;
    common::Status signed_in(shell::App& app, const std::optional<std::string>& access_token) override;

private:
    std::shared_ptr<workstation::Workstation> ws_;
};

// The notifications service behind its commands.
class NotificationsAdapter : public NotificationsCommands {
public:
    NotificationsAdapter(std::shared_ptr<notifications::Notifications> n, shell::App& app)
        : n_(std::move(n)), app_(app) {}
    std::string status() override;
    common::Expected<std::string> signed_in(shell::App& app, const Registration& registration) override;
    void signed_out(shell::App& app) override;
    common::Expected<std::string> set_show_names(shell::App& app, bool show) override;

private:
    std::shared_ptr<notifications::Notifications> n_;
    shell::App& app_;  // for the status, which reads the settings
};

// The update service behind its commands.
class UpdatesAdapter : public UpdatesCommands {
public:
    explicit UpdatesAdapter(std::shared_ptr<updates::Updates> updates) : updates_(std::move(updates)) {}
    std::string status() override;
    common::Status install_and_restart(shell::App& app) override;

private:
    std::shared_ptr<updates::Updates> updates_;
};

}  // namespace bridge
