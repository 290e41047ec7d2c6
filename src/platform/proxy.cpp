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

const char* const NO_ANSWER = "the proxy resolver gave no answer";

common::Unexpected<std::string> unsupported(const std::string& scheme) {
    return common::unexpected("unsupported proxy type " + (scheme.empty() ? std::string("(none)") : scheme));
}

Answer curl_form(const std::string& answer) {
    const std::string scheme = scheme_of(answer);
    const std::string rest = answer.substr(std::min(answer.size(), scheme.size() + 3));
    // Without "://" what came before the colon is a host or a user name, not a scheme.
    if (scheme.empty() || answer.compare(scheme.size(), 3, "://") != 0) return unsupported("");
    if (scheme == "direct") return std::string();
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") return scheme + "://" + rest;
    if (scheme == "socks5" || scheme == "socks") return "socks5h://" + rest;
    return unsupported(scheme);
}

// Whether a try that ended so, before its request was on its way, made no connection through its answer.
bool not_connected(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:  // a SOCKS handshake
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:  // a CONNECT refused or cut off
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

// libcurl calls this once the connection is made (or reused), just before it sends the request.
int note_on_its_way(void* on_its_way, char*, char*, int, int) {
    *static_cast<bool*>(on_its_way) = true;
    return CURL_PREREQFUNC_OK;
}

}  // namespace

Resolver system() {
    return [](const std::string& url) { return ask(g_proxy_resolver_get_default(), url); };
}

Resolver of(GProxyResolver* resolver) {
    std::shared_ptr<GProxyResolver> held(G_PROXY_RESOLVER(g_object_ref(resolver)), g_object_unref);
    return [held](const std::string& url) { return ask(held.get(), url); };
}

common::Expected<std::vector<Answer>> for_url(const Resolver& resolver, const std::string& url) {
    auto answers = resolver(url);
    if (!answers) return common::unexpected(answers.error());
    if (answers->empty()) return common::unexpected(NO_ANSWER);
    std::vector<Answer> out;
    for (const std::string& answer : *answers) out.push_back(curl_form(answer));
    return out;
}

Outcome perform_in_turn(CURL* handle, const std::vector<Answer>& answers,
                        std::chrono::steady_clock::time_point deadline,
                        const std::function<CURLcode(char* error_buffer, const bool& on_its_way)>& perform) {
    using namespace std::chrono;
    Outcome last{CURLE_COULDNT_CONNECT, NO_ANSWER};
    char error[CURL_ERROR_SIZE];
    bool on_its_way = false;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &note_on_its_way);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &on_its_way);
    // Always set, so libcurl reads no proxy variable of its own: "" is a direct connection, and no
    // no_proxy list undoes the choice.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    bool tried = false;
    for (const Answer& answer : answers) {
        if (!answer) {
            last = {CURLE_COULDNT_CONNECT, answer.error()};  // libcurl's code for a proxy type it cannot use
            continue;
        }
        const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (tried && left <= 0) break;
        tried = true;
        error[0] = '\0';
        on_its_way = false;
        curl_easy_setopt(handle, CURLOPT_PROXY, answer->c_str());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
        const CURLcode code = perform(error, on_its_way);
        if (code == CURLE_OK) {
            last = {};
            break;
        }
        // Before the request is on its way, libcurl's text may name the proxy.
        const bool may_name_proxy = !answer->empty() && !on_its_way;
        if (may_name_proxy) last = {code, std::string(curl_easy_strerror(code)) + " (through the proxy)"};
        else last = {code, error[0] ? error : curl_easy_strerror(code)};
        if (on_its_way || !not_connected(code)) break;
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, nullptr);
    return last;
}

}  // namespace platform::proxy
