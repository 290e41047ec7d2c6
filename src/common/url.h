// A URL parser that follows the web's URL rules (the ones browsers and WebKit apply), so that an address
// means here what it means in the pages: parsing against a base, host forms (domains, IPv4 in its numeric
// forms, IPv6, opaque hosts), percent-encoding, dot segments, file: drive letters and opaque paths.
//
// Domains come out as lower-case ASCII. International domain names are supported only as far as they
// need no IDNA tables: full-width ASCII, Latin-1 letters and CJK ideographs (written as "xn--" punycode),
// invisible characters dropped. A host with any other non-ASCII after percent-decoding is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace common::url {

class Url {
public:
    // The getters return what a browser's URL object returns under the same names.
    std::string href() const;
    std::string protocol() const { return scheme_ + ":"; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    std::string hostname() const { return host_.value_or(""); }
    std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    // Scheme, host and port as "scheme://host[:port]"; "null" for an opaque origin (file:, data:, ...).
    std::string origin() const;

    // The scheme without the colon, lower case.
    const std::string& scheme() const { return scheme_; }
    // The port, or none when it is absent or the scheme's default (which is dropped on parsing).
    std::optional<uint16_t> port_number() const { return port_; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const;

private:
    friend class Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialized: a domain, "1.2.3.4", "[::1]", an opaque host or ""
    std::optional<uint16_t> port_;
    std::vector<std::string> path_;  // segments; one element holding the whole path when opaque_path_
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses `input` on its own, or relative to `base` when one is given. The error is a short phrase such as
// "relative URL without a base", "invalid port number" or "invalid IPv6 address".
common::Expected<Url> parse(std::string_view input, const Url* base = nullptr);

// Percent-encodes a text so that it stays ONE path segment: besides what a URL component encodes, "/",
// "?", "#" and "%" are encoded too. For outside values placed in an address path (ids from the service).
std::string percent_encode_path_segment(std::string_view text);

// True for an http: address without user name or password on localhost, 127.0.0.0/8 or [::1], decided on
// the parsed address (so "http://localhost.example" or "http://localhost@example" are not loopback).
bool is_loopback_http(std::string_view address);

}  // namespace common::url
