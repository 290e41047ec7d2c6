// The service's API address, loopback development addresses and the computer's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/url.h"

namespace workstation::api_address {

// The API base: DOVREL_API_URL when set and not blank, else the site's origin (a loopback site on port
// 5173, the web front end's dev server, gets port 8000); trimmed, without trailing "/". Only an HTTPS
// address or a loopback HTTP one is accepted: "refusing a non-HTTPS API address: {}" otherwise.
common::Expected<std::string> api_url(const common::url::Url& site);
// The same with the environment variable's value given (none: not set).
common::Expected<std::string> api_url(const common::url::Url& site, const std::optional<std::string>& env_value);


// The computer's name as people gave it (PRETTY_HOSTNAME of /etc/machine-info), else the host name;
// none when neither is known.
std::optional<std::string> computer_name();
// The PRETTY_HOSTNAME of a machine-info file's text (shell-style assignments); none when absent or blank.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

}  // namespace workstation::api_address
