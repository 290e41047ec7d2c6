#include "app/standins.h"

#include "common/json.h"
#include "common/config.h"
#include "platform/logging.h"
#include "platform/keychain.h"

namespace app::standin {
namespace {

std::optional<std::string> stored(const std::string& account) {
    auto value = platform::keychain::secret_service(common::config::IDENTIFIER)->load(account);
    if (!value) return std::nullopt;  // unreadable counts as absent
    return *value;
}

}  // namespace

common::Expected<std::shared_ptr<Notifications>> Notifications::create(const std::string& api_url) {
    auto entry = stored(api_url + " notifications");
    bool registered = entry && common::json::parse_lenient(*entry).has_value();
    platform::logging::info("notifications registered: {}", registered);
    return std::shared_ptr<Notifications>(new Notifications{api_url, registered});
}

void Notifications::start(const std::shared_ptr<Notifications>&, shell::App&) {}

std::shared_ptr<Updates> Updates::create(shell::App&, const std::string& api_url) {
    if (common::config::update_key().empty()) {
        platform::logging::info("updates: this build has no update key, it never checks");
        return std::shared_ptr<Updates>(new Updates{""});
    }
    return std::shared_ptr<Updates>(new Updates{api_url + "/api/v1/desktop/latest.json"});
}

void Updates::start(const std::shared_ptr<Updates>&, shell::App&) {}

common::Status create_tray(shell::App&) { return {}; }

}  // namespace app::setup::standin
