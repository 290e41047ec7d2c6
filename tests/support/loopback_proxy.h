// A recording proxy on loopback, standing in for a clinic's proxy: HTTP (absolute-form requests and
// CONNECT tunnels) and SOCKS5 (with or without user name and password) on one port. Whatever address a
// client asks for, it forwards to one loopback upstream (the fake service), so no test leaves loopback.
// It records what each client sent it before forwarding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ProxiedRequest {
    std::string kind;    // "http" (an absolute-form request), "connect" or "socks5"
    std::string target;  // the request's absolute URL, or the host:port asked for (a name as the client sent it)
    std::optional<std::string> proxy_authorization;                  // HTTP: the header's value
    std::optional<std::pair<std::string, std::string>> socks_login;  // SOCKS5: user name and password
};

class LoopbackProxy {
public:
    explicit LoopbackProxy(std::uint16_t upstream_port);
    ~LoopbackProxy();  // closes every connection and waits for their threads
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    std::uint16_t port() const;
    // "<scheme>://127.0.0.1:<port>", with "user:password@" before the host when given (as it is: encode it).
    std::string address(const std::string& scheme, const std::string& login = "") const;
    // What clients sent so far, forgetting it.
    std::vector<ProxiedRequest> take_requests();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A loopback port where nothing listens: a proxy that is down.
std::uint16_t closed_port();

}  // namespace support
