// The proxy of one outgoing request, as the desktop chooses it: GIO's default proxy resolver, the one the
// web views ask for the pages (GNOME's proxy settings under GNOME, a PAC script's answer included, else the
// proxy environment through libproxy), asked for each request's own address so that ignored hosts and a
// PAC script apply per address. A lookup may block (a PAC script, D-Bus): call it on the request's thread,
// never on the main one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/expected.h"

typedef struct _GProxyResolver GProxyResolver;

namespace platform::proxy {

// The resolver's answers for a URL, best first ("direct://", "http://host:port", ...), or its error text.
using Resolver = std::function<common::Expected<std::vector<std::string>>(const std::string& url)>;

// GIO's default resolver (taken at the first lookup, which loads GIO's modules).
Resolver system();
// A resolver of one's own (tests: a GSimpleProxyResolver); the function holds a reference to it.
Resolver of(GProxyResolver* resolver);

// The proxy for a request to `url` in libcurl's form: "" for a direct connection, else the proxy's
// address with any user name and password it carries. The resolver's first answer decides: "direct://",
// "http://", "https://", "socks4://" and "socks4a://" as they are; "socks5://" and GNOME's "socks://"
// as "socks5h://", because GIO's SOCKS5 client, the pages', has the proxy resolve the host name.
// The error is the resolver's text, or "unsupported proxy type {scheme}" (an answer's address is never
// part of an error: it may carry a password).
common::Expected<std::string> for_url(const Resolver& resolver, const std::string& url);

}  // namespace platform::proxy
