#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

#include "common/text.h"

namespace common::url {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Characters

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(int c) { return is_digit(c) ? c - '0' : (to_lower(char(c)) - 'a' + 10); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// Characters that end a host in every URL.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Characters a domain may not hold once decoded.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------------------------------------
// Percent-encoding. Every set encodes C0 controls and non-ASCII bytes, plus the characters listed for it.

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto in = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return in(" \"<>`");
        case EncodeSet::query: return in(" \"#<>");
        case EncodeSet::special_query: return in(" \"#<>'");
        case EncodeSet::path: return in(" \"#<>?^`{}");
        case EncodeSet::userinfo: return in(" \"#<>?^`{}/:;=@[\\]|");
        case EncodeSet::component: return in(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    }
    return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!needs_encoding(c, set)) {
        out += char(c);
        return;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// UTF-8

// Reads one code point at `i` and advances `i`; -1 for an ill-formed sequence (one byte is consumed).
int32_t next_code_point(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (len == 0 || b0 > 0xF4 || i + len - 1 > s.size()) return -1;
    int32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k - 1]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += len - 1;
    return cp;
}

// ---------------------------------------------------------------------------------------------------------
// Hosts

// One part of an IPv4 address: decimal, octal with a leading "0", or hex with "0x". Values above 2^32 are
// clamped (they are refused later anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        value = std::min<uint64_t>(value * radix + d, uint64_t(1) << 40);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Whether a domain's last label is a number, which makes the whole domain an IPv4 address (or an error).
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

Expected<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return unexpected("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return unexpected("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return unexpected("invalid IPv4 address");
    uint64_t address = numbers.back();
    if (address >= (uint64_t(1) << (8 * (5 - numbers.size())))) return unexpected("invalid IPv4 address");
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The text between "[" and "]"; the result is the shortest form, in brackets.
Expected<std::string> parse_ipv6(std::string_view s) {
    auto fail = [] { return unexpected("invalid IPv6 address"); };
    std::array<uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    size_t p = 0;
    auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail();
        p += 2;
        compress = ++index;
    }
    while (at(p) != -1) {
        if (index == 8) return fail();
        if (at(p) == ':') {
            if (compress != -1) return fail();
            ++p;
            compress = ++index;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return fail();
            p -= length;
            if (index > 6) return fail();
            int numbers_seen = 0;
            while (at(p) != -1) {
                int piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return fail();
                }
                if (!is_digit(at(p))) return fail();
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    if (piece == -1) piece = n;
                    else if (piece == 0) return fail();
                    else piece = piece * 10 + n;
                    if (piece > 255) return fail();
                    ++p;
                }
                pieces[index] = uint16_t(pieces[index] * 0x100 + piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++index;
            }
            if (numbers_seen != 4) return fail();
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return fail();
        } else if (at(p) != -1) {
            return fail();
        }
        pieces[index++] = uint16_t(value);
    }
    if (compress != -1) {
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return fail();
    }

    // Write it out, "::" in place of the first longest run of two or more zero pieces.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", pieces[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// International domain names, in part: the characters below are the ones whose treatment is known without
// the full IDNA tables. A domain needing anything else is refused rather than guessed at.

constexpr uint32_t puny_base = 36, puny_tmin = 1, puny_tmax = 26, puny_skew = 38, puny_damp = 700;

uint32_t puny_adapt(uint64_t delta, uint64_t count, bool first) {
    delta = first ? delta / puny_damp : delta / 2;
    delta += delta / count;
    uint32_t k = 0;
    while (delta > ((puny_base - puny_tmin) * puny_tmax) / 2) {
        delta /= puny_base - puny_tmin;
        k += puny_base;
    }
    return uint32_t(k + (puny_base - puny_tmin + 1) * delta / (delta + puny_skew));
}

uint32_t puny_threshold(uint32_t k, uint32_t bias) {
    return k <= bias ? puny_tmin : k >= bias + puny_tmax ? puny_tmax : k - bias;
}

char puny_digit(uint32_t d) { return char(d < 26 ? 'a' + d : '0' + d - 26); }

// Punycode of a label (without the "xn--" prefix).
std::string punycode_encode(const std::u32string& label) {
    std::string out;
    for (char32_t c : label)
        if (c < 0x80) out += char(c);
    const size_t basic = out.size();
    if (basic > 0) out += '-';
    uint32_t n = 128, bias = 72;
    uint64_t delta = 0;
    for (size_t handled = basic; handled < label.size();) {
        uint32_t m = 0x10FFFF + 1;
        for (char32_t c : label)
            if (c >= n && c < m) m = c;
        delta += uint64_t(m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            if (c < n) ++delta;
            if (c != n) continue;
            uint64_t q = delta;
            for (uint32_t k = puny_base;; k += puny_base) {
                uint32_t t = puny_threshold(k, bias);
                if (q < t) break;
                out += puny_digit(uint32_t(t + (q - t) % (puny_base - t)));
                q = (q - t) / (puny_base - t);
            }
            out += puny_digit(uint32_t(q));
            bias = puny_adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// Decodes the part of an "xn--" label after the prefix; none when it is not valid punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
    std::u32string out;
    size_t start = 0;
    if (size_t delim = in.rfind('-'); delim != std::string_view::npos) {
        for (size_t i = 0; i < delim; ++i) out += char32_t(static_cast<unsigned char>(in[i]));
        start = delim + 1;
    }
    uint32_t n = 128, bias = 72;
    uint64_t i = 0;
    for (size_t p = start; p < in.size();) {
        const uint64_t old_i = i;
        uint64_t w = 1;
        for (uint32_t k = puny_base;; k += puny_base) {
            if (p >= in.size()) return std::nullopt;
            const char c = in[p++];
            const uint32_t digit = is_digit(c) ? uint32_t(c - '0' + 26)
                                   : is_alpha(c) ? uint32_t(to_lower(c) - 'a')
                                                 : puny_base;
            if (digit >= puny_base) return std::nullopt;
            i += digit * w;
            if (i > 0x10FFFF * uint64_t(out.size() + 1)) return std::nullopt;
            const uint32_t t = puny_threshold(k, bias);
            if (digit < t) break;
            w *= puny_base - t;
        }
        const uint64_t count = out.size() + 1;
        bias = puny_adapt(i - old_i, count, old_i == 0);
        n += uint32_t(i / count);
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + std::ptrdiff_t(i), char32_t(n));
        ++i;
    }
    return out;
}

// Invisible characters that domain names drop (soft hyphen, zero-width space, variation selectors, ...).
bool is_ignored_in_domain(char32_t c) {
    return c == 0xAD || c == 0x34F || (c >= 0x180B && c <= 0x180D) || c == 0x180F || c == 0x200B ||
           c == 0x2060 || c == 0x2064 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0xE0100 && c <= 0xE01EF);
}

// The domain form of one character: ASCII and Latin-1 capitals lower-cased, full-width ASCII as ASCII,
// ideographic full stops as ".". Other characters are returned unchanged.
char32_t map_domain_char(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
    if (c == 0x3002 || c == 0xFF61) return '.';
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    return c;
}

// Non-ASCII characters that stand for themselves in a domain: Latin-1 small letters and the CJK
// unified ideographs.
bool is_plain_non_ascii(char32_t c) { return (c >= 0xDF && c <= 0xFF && c != 0xF7) || (c >= 0x4E00 && c <= 0x9FFF); }

// Characters a domain never holds as they are (they are mapped or dropped first): capitals, the ignored
// characters, full- and half-width forms, circled and squared compatibility forms, mathematical letters.
bool is_never_in_domain(char32_t c) {
    return map_domain_char(c) != c || is_ignored_in_domain(c) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x2460 && c <= 0x24EA) || (c >= 0x3250 && c <= 0x327E) || (c >= 0x3280 && c <= 0x33FF) ||
           (c >= 0x1D400 && c <= 0x1D7FF);
}

// A domain (percent-decoded UTF-8) in its ASCII form: mapped as above, each label with other non-ASCII
// written as "xn--" punycode. An "xn--" label given as such must decode to a non-ASCII label that holds
// none of the characters a domain never holds.
Expected<std::string> domain_to_ascii(std::string_view decoded) {
    const auto refuse = [] { return unexpected("invalid international domain name"); };
    std::string ascii;
    std::u32string label;
    auto end_label = [&]() -> bool {
        bool plain = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
        if (plain) {
            for (char32_t c : label) ascii += char(c);
            if (label.size() >= 4 && label.substr(0, 4) == U"xn--") {
                auto inner = punycode_decode(ascii.substr(ascii.size() - label.size() + 4));
                if (!inner || inner->empty() ||
                    std::all_of(inner->begin(), inner->end(), [](char32_t c) { return c < 0x80; }) ||
                    std::any_of(inner->begin(), inner->end(), is_never_in_domain))
                    return false;
            }
        } else {
            for (char32_t c : label)
                if (c >= 0x80 && !is_plain_non_ascii(c)) return false;
            ascii += "xn--" + punycode_encode(label);
        }
        label.clear();
        return true;
    };
    for (size_t i = 0; i < decoded.size();) {
        const int32_t cp = next_code_point(decoded, i);
        if (cp < 0) return refuse();
        if (is_ignored_in_domain(char32_t(cp))) continue;
        const char32_t c = map_domain_char(char32_t(cp));
        if (c != '.') {
            label += c;
            continue;
        }
        if (!end_label()) return refuse();
        ascii += '.';
    }
    if (!end_label()) return refuse();
    if (ascii.empty()) return unexpected("empty host");
    return ascii;
}

// Parses a host: "[...]" is IPv6; for special schemes a domain or an IPv4 address; otherwise an opaque host.
Expected<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return unexpected("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        std::string out;
        for (char c : input) {
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return unexpected("invalid domain character");
            append_encoded(out, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        return out;
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return ascii;
    for (char c : *ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return unexpected("invalid domain character");
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---------------------------------------------------------------------------------------------------------
// Schemes and paths

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

bool is_special_scheme(std::string_view scheme) { return default_port(scheme) != -1 || scheme == "file"; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The parser: a state machine over the input's bytes (non-ASCII is only ever copied or percent-encoded, so
// working on UTF-8 bytes gives the same result as working on code points).

class Parser {
public:
    Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

    Expected<Url> run();

private:
    enum class State {
        scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
        relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
        file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
    };

    int at(std::ptrdiff_t i) const { return i >= 0 && i < size() ? static_cast<unsigned char>(in_[i]) : -1; }
    std::ptrdiff_t size() const { return std::ptrdiff_t(in_.size()); }
    // The input from the current character on.
    std::string_view rest() const { return p_ < size() ? std::string_view(in_).substr(p_) : std::string_view(); }
    bool special() const { return is_special_scheme(url_.scheme_); }
    // "/" always, "\" too in special URLs.
    bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
    void shorten_path();
    void copy_authority_from_base();
    bool start_query_or_fragment(int c);

    std::string in_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    std::ptrdiff_t p_ = 0;  // may step back to -1 to start over
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

void Parser::shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

void Parser::copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
}

// On "?" or "#", starts the query or the fragment and says so.
bool Parser::start_query_or_fragment(int c) {
    if (c == '?') {
        url_.query_ = "";
        state_ = State::query;
        return true;
    }
    if (c == '#') {
        url_.fragment_ = "";
        state_ = State::fragment;
        return true;
    }
    return false;
}

Expected<Url> Parser::run() {
    for (;; ++p_) {
        const int c = at(p_);
        switch (state_) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer_ += to_lower(char(c));
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    --p_;
                }
                break;

            case State::scheme:
                if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer_ += to_lower(char(c));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer_);
                    buffer_.clear();
                    if (url_.scheme_ == "file") {
                        state_ = State::file;
                    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                        state_ = State::special_relative_or_authority;
                    } else if (special()) {
                        state_ = State::special_authority_slashes;
                    } else if (at(p_ + 1) == '/') {
                        state_ = State::path_or_authority;
                        ++p_;
                    } else {
                        url_.opaque_path_ = true;
                        url_.path_ = {""};
                        state_ = State::opaque_path;
                    }
                } else {
                    buffer_.clear();
                    state_ = State::no_scheme;
                    p_ = -1;
                }
                break;

            case State::no_scheme:
                if (!base_ || (base_->opaque_path_ && c != '#')) {
                    return unexpected(base_ ? "relative URL with a cannot-be-a-base base"
                                            : "relative URL without a base");
                } else if (base_->opaque_path_ && c == '#') {
                    url_.scheme_ = base_->scheme_;
                    url_.path_ = base_->path_;
                    url_.opaque_path_ = true;
                    url_.query_ = base_->query_;
                    url_.fragment_ = "";
                    state_ = State::fragment;
                } else {
                    state_ = base_->scheme_ == "file" ? State::file : State::relative;
                    --p_;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && at(p_ + 1) == '/') {
                    state_ = State::special_authority_ignore_slashes;
                    ++p_;
                } else {
                    state_ = State::relative;
                    --p_;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --p_;
                }
                break;

            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (is_slash(c)) {
                    state_ = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (!start_query_or_fragment(c) && c != -1) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = State::path;
                        --p_;
                    }
                }
                break;

            case State::relative_slash:
                if (is_slash(c)) {
                    state_ = special() ? State::special_authority_ignore_slashes : State::authority;
                } else {
                    copy_authority_from_base();
                    state_ = State::path;
                    --p_;
                }
                break;

            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                if (c == '/' && at(p_ + 1) == '/') ++p_;
                else --p_;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --p_;
                }
                break;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char b : buffer_) {
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                       static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
                    if (at_sign_seen_ && buffer_.empty()) return unexpected("empty host");
                    p_ -= std::ptrdiff_t(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_ += char(c);
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return unexpected("empty host");
                    auto host = parse_host(buffer_, special());
                    if (!host) return unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
                    --p_;
                    if (special() && buffer_.empty()) return unexpected("empty host");
                    auto host = parse_host(buffer_, special());
                    if (!host) return unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::path_start;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_ += char(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer_ += char(c);
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
                    if (!buffer_.empty()) {
                        uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + uint32_t(d - '0');
                            if (port > 65535) return unexpected("invalid port number");
                        }
                        if (int(port) == default_port(url_.scheme_)) url_.port_.reset();
                        else url_.port_ = uint16_t(port);
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    --p_;
                } else {
                    return unexpected("invalid port number");
                }
                break;

            case State::file:
                url_.scheme_ = "file";
                url_.host_ = "";
                if (c == '/' || c == '\\') {
                    state_ = State::file_slash;
                } else if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (!start_query_or_fragment(c) && c != -1) {
                        url_.query_.reset();
                        if (!starts_with_drive_letter(rest())) shorten_path();
                        else url_.path_.clear();
                        state_ = State::path;
                        --p_;
                    }
                } else {
                    state_ = State::path;
                    --p_;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state_ = State::file_host;
                } else {
                    if (base_ && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        if (!starts_with_drive_letter(rest()) && !base_->path_.empty() &&
                            is_normalized_drive_letter(base_->path_[0]))
                            url_.path_.push_back(base_->path_[0]);
                    }
                    state_ = State::path;
                    --p_;
                }
                break;

            case State::file_host:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p_;
                    if (is_windows_drive_letter(buffer_)) {
                        // "file://C:/x" is a drive letter, not a host; the path state takes the buffer.
                        state_ = State::path;
                    } else if (buffer_.empty()) {
                        url_.host_ = "";
                        state_ = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, true);
                        if (!host) return unexpected(host.error());
                        url_.host_ = *host == "localhost" ? std::string() : std::move(*host);
                        buffer_.clear();
                        state_ = State::path_start;
                    }
                } else {
                    buffer_ += char(c);
                }
                break;

            case State::path_start:
                if (special()) {
                    state_ = State::path;
                    if (c != '/' && c != '\\') --p_;
                } else if (!start_query_or_fragment(c) && c != -1) {
                    state_ = State::path;
                    if (c != '/') --p_;
                }
                break;

            case State::path:
                if (c == -1 || is_slash(c) || c == '?' || c == '#') {
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        if (!is_slash(c)) url_.path_.emplace_back();
                    } else if (is_single_dot(buffer_)) {
                        if (!is_slash(c)) url_.path_.emplace_back();
                    } else {
                        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
                            buffer_[1] = ':';
                        url_.path_.push_back(std::move(buffer_));
                    }
                    buffer_.clear();
                    start_query_or_fragment(c);
                } else {
                    append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?' || c == '#') {
                    // Blanks before the query or fragment are dropped, like those at the end of the input.
                    auto& path = url_.path_[0];
                    path.erase(path.find_last_not_of(' ') + 1);
                    start_query_or_fragment(c);
                } else if (c != -1) {
                    append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#') {
                    start_query_or_fragment(c);
                } else if (c != -1) {
                    append_encoded(*url_.query_, static_cast<unsigned char>(c),
                                   special() ? EncodeSet::special_query : EncodeSet::query);
                }
                break;

            case State::fragment:
                if (c != -1) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
                break;
        }
        if (c == -1 && p_ >= size()) break;
    }
    return std::move(url_);
}

// ---------------------------------------------------------------------------------------------------------
// Url

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::host() const {
    if (!host_) return "";
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const {
    if (opaque_path_) return path_.empty() ? std::string() : path_[0];
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (default_port(scheme_) == -1) return "null";
    return scheme_ + "://" + host();
}

Expected<Url> parse(std::string_view input, const Url* base) {
    // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
    size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];
    // Ill-formed UTF-8 becomes U+FFFD, one for each maximal invalid sequence, as when a browser decodes it.
    return Parser(text::decode_lossy(cleaned), base).run();
}

std::string percent_encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) append_encoded(out, static_cast<unsigned char>(c), EncodeSet::component);
    return out;
}

namespace {

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The parser gives IPv4 hosts in dotted-decimal form.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

}  // namespace

bool is_loopback_http(std::string_view address) {
    auto url = parse(address);
    if (!url) return false;
    return url->scheme() == "http" && url->username().empty() && url->password().empty() &&
           loopback_host(url->hostname());
}

}  // namespace common::url
