/*
 * Turns opened links into a sign-in event for the pages. on_open_urls parses a whole batch before
 * open sees any link, and open filters by scheme, host and path, then passes the query to
 * social_detail for the JSON it announces. No state is kept between openings.
 */
#include "app/links.h"

#include <map>

#include <nlohmann/json.hpp>

#include "bridge/events.h"
#include "common/json.h"
#include "common/config.h"
#include "platform/logging.h"
#include "windows/windows.h"

namespace app::links {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a blank, "%XX" a byte; the bytes
// become valid UTF-8 (invalid sequences turn into U+FFFD when the JSON is written).
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}


}  // namespace

std::string social_detail(std::string_view query) {
    if (!query.empty() && query.front() == '?') query.remove_prefix(1);
    std::map<std::string, std::string> detail;  // ordered by the key's bytes: code, provider, socialError
    while (!query.empty()) {
        size_t amp = query.find('&');
        // Splitting comes before decoding, so an encoded "&" or "=" stays part of its value.
        // "?code=a%26b&code=x&provider=g" gives {"code":"a&b","provider":"g"}.
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string name = form_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        // emplace leaves an existing key alone, which is what makes the first value win. Names are
        // compared after decoding, and a name without "=" counts with an empty value.
        if (name == "code" || name == "provider" || name == "socialError") detail.emplace(name, value);
    }
    nlohmann::json object = nlohmann::json::object();
    for (auto& [name, value] : detail) object[name] = value;
    return common::json::dump(object);
}

void open(shell::App& app, const common::url::Url& link) {
    std::string host = link.hostname();
    std::string path = link.pathname();
    if (link.scheme() != common::config::IDENTIFIER || host != "auth" || path != "/social") {
        // Only host and path are logged, because a query can carry a sign-in code.
        platform::logging::info("dovrel link ignored: {}{}", host, path);
        return;
    }
    const std::string detail = social_detail(link.search());
    platform::logging::info("social sign-in returned");
    windows::show_main(app);
    bridge::announce(app, "social", detail);
}

void on_open_urls(shell::App& app, std::string_view payload) {
    auto parsed = common::json::parse_lenient(payload);
    if (!parsed || !parsed->is_array()) return;
    std::vector<common::url::Url> urls;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return;
        auto url = common::url::parse(item.get<std::string>());
        // Returning here, before the loop that calls open, keeps a batch all or nothing: one bad
        // element after two good links means neither is opened.
        if (!url) return;
        urls.push_back(std::move(*url));
    }
    for (const auto& url : urls) open(app, url);
}

}  // namespace app::links
