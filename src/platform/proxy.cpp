#include "platform/proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

namespace platform::proxy {
namespace {

common::Expected<std::vector<std::string>> ask(GProxyResolver* resolver, const std::string& url) {
    g_autoptr(GError) error = nullptr;
    g_auto(GStrv) answers = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!answers) return common::unexpected(std::string(error && error->message ? error->message : "proxy lookup failed"));
    std::vector<std::string> out;
    for (char** a = answers; *a; ++a) out.emplace_back(*a);
    return out;
}

// The scheme of an answer, lower-cased; empty when it has none.
std::string scheme_of(const std::string& answer) {
    std::string scheme;
    for (char c : answer) {
        if (c == ':') return scheme;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(other && !scheme.empty())) return {};
        scheme += static_cast<char>(letter && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return {};
}

common::Unexpected<std::string> unsupported(const std::string& scheme) {
    return common::unexpected("unsupported proxy type " + (scheme.empty() ? std::string("(none)") : scheme));
}

}  // namespace

Resolver system() {
    return [](const std::string& url) { return ask(g_proxy_resolver_get_default(), url); };
}

Resolver of(GProxyResolver* resolver) {
    std::shared_ptr<GProxyResolver> held(G_PROXY_RESOLVER(g_object_ref(resolver)), g_object_unref);
    return [held](const std::string& url) { return ask(held.get(), url); };
}

common::Expected<std::string> for_url(const Resolver& resolver, const std::string& url) {
    auto answers = resolver(url);
    if (!answers) return common::unexpected(answers.error());
    if (answers->empty()) return common::unexpected("the proxy resolver gave no answer");
    const std::string& first = answers->front();
    const std::string scheme = scheme_of(first);
    const std::string rest = first.substr(std::min(first.size(), scheme.size() + 3));
    if (scheme.empty() || first.compare(scheme.size(), 3, "://") != 0) return unsupported(scheme);
    if (scheme == "direct") return std::string();
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") return scheme + "://" + rest;
    if (scheme == "socks5" || scheme == "socks") return "socks5h://" + rest;
    return unsupported(scheme);
}

}  // namespace platform::proxy
