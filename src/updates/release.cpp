/*
 * Turns the body of an updater answer into a Release, or into an error text for the first thing
 * found missing or of the wrong type. parse_release settles the version first, then picks the
 * object that describes the package, then reads its address and signature through text_field.
 * Nothing is verified here: both are handed on as plain text.
 */
#include "updates/release.h"

#include <fmt/format.h>

#include "common/json.h"

namespace updates {
namespace {

using common::json::Json;

common::Expected<std::string> text_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return common::unexpected(fmt::format("the `{}` field was not set on the updater response", key));
    }
    if (!it->is_string()) return common::unexpected(fmt::format("the `{}` field of the updater response is not a string", key));
    return it->get<std::string>();
}

}  // namespace

common::Expected<Release> parse_release(std::string_view body) {
    auto parsed = common::json::parse_lenient(body);
    if (!parsed) return common::unexpected(fmt::format("the updater response is not JSON: {}", parsed.error()));
    const Json& json = *parsed;
    if (!json.is_object()) return common::unexpected("the updater response is not a JSON object");

    Release release;
    // "name" is read only when the "version" key is absent: {"version": null, "name": "0.2.0"}
    // still gives the not-set error.
    auto version = text_field(json, json.contains("name") && !json.contains("version") ? "name" : "version");
    if (!version) return common::unexpected(version.error());
    release.version_text = std::string(strip_v(*version));
    auto parsed_version = parse_version(release.version_text);
    if (!parsed_version) return common::unexpected(parsed_version.error());
    release.version = *parsed_version;

    const Json* package = &json;
    // A null `platforms` counts as absent, but an object, even an empty one, rules out the
    // top-level package.
    if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return common::unexpected("the `platforms` field of the updater response is not an object");
        package = nullptr;
        // The first key present wins whatever its value: a malformed "linux-x86_64-tar" entry is
        // an error, not a reason to try "linux-x86_64".
        for (const char* key : PLATFORM_KEYS) {
            if (auto entry = platforms->find(key); entry != platforms->end()) {
                package = &*entry;
                break;
            }
        }
        if (!package) {
            return common::unexpected(fmt::format("the platform `{}` was not found on the response `platforms` object",
                                                  PLATFORM_KEYS[1]));
        }
        if (!package->is_object()) return common::unexpected("the platform entry of the updater response is not an object");
    }
    auto url = text_field(*package, "url");
    if (!url) return common::unexpected(url.error());
    auto signature = text_field(*package, "signature");
    if (!signature) return common::unexpected(signature.error());
    release.url = *url;
    release.signature = *signature;
    return release;
}

}  // namespace updates
