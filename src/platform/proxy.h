// The proxy of one outgoing request, as the desktop chooses it: GIO's default proxy resolver, the one the
// web views ask for the pages (GNOME's proxy settings under GNOME, a PAC script's answer included, else the
// proxy environment through libproxy), asked for each request's own address so that ignored hosts and a
// PAC script apply per address. A lookup may block (a PAC script, D-Bus): call it on the request's thread,
// never on the main one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/expected.h"

typedef struct _GProxyResolver GProxyResolver;

namespace platform::proxy {

// The resolver's answers for a URL, best first ("direct://", "http://host:port", ...), or its error text.
using Resolver = std::function<common::Expected<std::vector<std::string>>(const std::string& url)>;

// GIO's default resolver (taken at the first lookup, which loads GIO's modules).
Resolver system();
// A resolver of one's own (tests: a GSimpleProxyResolver); the function holds a reference to it.
Resolver of(GProxyResolver* resolver);

// One answer in libcurl's form: "" for a direct connection, else the proxy's address with any user name
// and password it carries; or why it cannot be used.
using Answer = common::Expected<std::string>;

// The resolver's answers for a request to `url`, in its order: "direct://", "http://", "https://",
// "socks4://" and "socks4a://" as they are; "socks5://" and GNOME's "socks://" as "socks5h://", because
// GIO's SOCKS5 client, the pages', has the proxy resolve the host name; any other is "unsupported proxy
// type {scheme}". The error is the resolver's text. An answer's address is never part of an error: it may
// carry a password.
common::Expected<std::vector<Answer>> for_url(const Resolver& resolver, const std::string& url);

// How a transfer ended: libcurl's code, and its text when the code is not CURLE_OK.
struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error;
};

// Runs a transfer prepared on `handle` through the answers in turn, as GIO's own connections try them. Each
// usable answer becomes the handle's proxy and the time left until `deadline` its time-out, then `perform`
// runs the transfer once: libcurl's error text goes to `error_buffer`, and `on_its_way` turns true once the
// connection is made (or reused) and the request is about to be sent. When no connection could be made
// through the answer (refused or unanswered, a failed handshake or TLS set-up) before the request was on
// its way, or the answer cannot be used, the next one is tried while time is left. The outcome is the first
// other try's, else the last failure's; the failure of a try through a proxy is told in libcurl's words for
// its code, never with the proxy's address.
Outcome perform_in_turn(CURL* handle, const std::vector<Answer>& answers,
                        std::chrono::steady_clock::time_point deadline,
                        const std::function<CURLcode(char* error_buffer, const bool& on_its_way)>& perform);

}  // namespace platform::proxy
