#include "app/standins.h"

#include "common/config.h"
#include "platform/logging.h"

namespace app::standin {

std::shared_ptr<Updates> Updates::create(shell::App&, const std::string& api_url) {
    if (common::config::update_key().empty()) {
        platform::logging::info("updates: this build has no update key, it never checks");
        return std::shared_ptr<Updates>(new Updates{""});
    }
    return std::shared_ptr<Updates>(new Updates{api_url + "/api/v1/desktop/latest.json"});
}

void Updates::start(const std::shared_ptr<Updates>&, shell::App&) {}

}  // namespace app::setup::standin
