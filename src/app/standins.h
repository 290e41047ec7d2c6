// Stand-ins for the services that the set-up step builds and starts until each one's own module exists:
// they do what start-up needs of them (their construction, its log line, their start) and nothing more.
// Each is replaced by the real service, in setup.cpp, when that lands.
#pragma once

#include <memory>
#include <string>

#include "common/expected.h"
#include "shell/app.h"

namespace app::standin {

// The update service: without an update key it never checks.
class Updates {
public:
    static std::shared_ptr<Updates> create(shell::App& app, const std::string& api_url);
    static void start(const std::shared_ptr<Updates>& self, shell::App& app);
    const std::string endpoint;  // empty: this build never checks
};

}  // namespace app::setup::standin
