#include "bridge/page_script.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/config.h"
#include "shell/app.h"

namespace bridge {

const std::vector<std::string> FEATURES = {
    "openExternal", "openWindow", "captureWindow", "showDownload", "saveDownload", "printBlob", "workstation",
    "socialSignIn", "notifications", "badge",      "signOut",      "update",       "offlineCache"};

std::string init_script(const common::url::Url& site) {
    using nlohmann::json;
    const std::pair<const char*, json> values[] = {
        {"__SITE__", site.href()},
        {"__ORIGIN__", site.origin()},
        {"__VERSION__", common::config::VERSION},
        {"__PLATFORM__", common::config::PLATFORM},
        {"__FEATURES__", FEATURES},
        {"__APP_PROTOCOL__", std::string(shell::APP_SCHEME) + ":"},
    };
    // The expression, without the file's opening comments and final line break.
    const std::string_view source = *embedded::find("page_script.js");
    const auto begin = source.find("\n(function");
    std::string script(source.substr(begin + 1, source.find_last_not_of('\n') - begin));
    // The placeholders stand in this order; each search starts after the text put in before it.
    std::size_t at = 0;
    for (const auto& [placeholder, value] : values) {
        const std::string text = common::json::dump(value);
        at = script.find(placeholder, at);
        script.replace(at, std::strlen(placeholder), text);
        at += text.size();
    }
    return script;
}

}  // namespace bridge
