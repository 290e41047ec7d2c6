// What the page commands call of the services, as small interfaces: each service registers its
// implementation with the shell as managed state under the interface's type (shell::State::manage), and
// the dispatcher looks it up when a command runs. Until a service is built, its stand-in below answers.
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

// Stand-ins, registered by the set-up step for the services not built yet. They answer as a build
// without the service would: nothing paired, registered, stored or available.
inline constexpr char NOT_AVAILABLE[] = "not available in this build";

class StandInWorkstation : public WorkstationCommands {
public:
    explicit StandInWorkstation(bool auto_pair) : auto_pair_(auto_pair) {}
    std::string status() override;
    common::Expected<std::string> pair(shell::App&, const std::string&) override;
    common::Status signed_in(shell::App&, const std::optional<std::string>&) override { return {}; }

private:
    bool auto_pair_;
};

class StandInNotifications : public NotificationsCommands {
public:
    std::string status() override;
    common::Expected<std::string> signed_in(shell::App&, const Registration&) override;
    void signed_out(shell::App&) override {}
    common::Expected<std::string> set_show_names(shell::App&, bool) override;
};

class StandInOfflineCache : public OfflineCacheCommands {
public:
    std::optional<std::string> read() override { return std::nullopt; }
    common::Status write(nlohmann::json) override;
    void wipe(const std::optional<std::string>&) override {}
};

class StandInUpdates : public UpdatesCommands {
public:
    std::string status() override;
    common::Status install_and_restart(shell::App&) override;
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

// Registers a stand-in for every service interface that has no implementation registered yet.
void register_stand_ins(shell::App& app, bool auto_pair);

}  // namespace bridge
