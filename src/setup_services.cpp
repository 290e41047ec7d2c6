/*
 * Builds the notification and update objects from the secret store and the build's configuration,
 * while both `start` functions and `create_tray` do nothing. What the `create` functions find is
 * fixed in the object at that moment and logged in part.
 */
#include "setup_services.h"

#include "common/json.h"
#include "config.h"
#include "logging.h"
#include "platform/keychain.h"

namespace setup::standin {
namespace {

std::optional<std::string> stored(const std::string& account) {
    auto value = platform::keychain::secret_service(config::IDENTIFIER)->load(account);
    if (!value) return std::nullopt;  // unreadable counts as absent
    return *value;
}

}  // namespace

common::Expected<std::shared_ptr<Notifications>> Notifications::create(const std::string& api_url) {
    // The account name contains the API address, so each address has its own entry.
    auto entry = stored(api_url + " notifications");
    // An entry that exists but does not parse as JSON counts as not registered.
    bool registered = entry && common::json::parse_lenient(*entry).has_value();
    logging::info("notifications registered: {}", registered);
    return std::shared_ptr<Notifications>(new Notifications{api_url, registered});
}

void Notifications::start(const std::shared_ptr<Notifications>&, shell::App&) {}

std::shared_ptr<Updates> Updates::create(shell::App&, const std::string& api_url) {
    // Without an update key the object gets an empty address instead of the one built below.
    if (config::update_key().empty()) {
        logging::info("updates: this build has no update key, it never checks");
        return std::shared_ptr<Updates>(new Updates{""});
    }
    return std::shared_ptr<Updates>(new Updates{api_url + "/api/v1/desktop/latest.json"});
}

void Updates::start(const std::shared_ptr<Updates>&, shell::App&) {}

common::Status create_tray(shell::App&) { return {}; }

}  // namespace setup::standin
