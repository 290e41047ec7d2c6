#include "updates/version.h"

#include <fmt/format.h>

namespace updates {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool number(std::string_view s, unsigned long long& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
    out = 0;
    for (char c : s) out = out * 10 + static_cast<unsigned>(c - '0');
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool na = is_digits(a[i]), nb = is_digits(b[i]);
        if (na && nb) {
            // Leading zeros may occur in build identifiers: compare by length of the significant digits first.
            auto sa = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
            auto sb = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
            if (sa.size() != sb.size()) return sa.size() <=> sb.size();
            if (auto c = sa.compare(sb); c != 0) return c <=> 0;
            if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i].compare(b[i]); c != 0) {
            return c <=> 0;
        }
    }
    return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    if (pre.empty() != other.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(pre, other.pre); c != 0) return c;
    return compare_identifiers(build, other.build);
}

std::string Version::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    for (size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

std::string_view strip_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

common::Expected<Version> parse_version(std::string_view text) {
    auto fail = [&] { return common::unexpected(fmt::format("not a semantic version: {}", text)); };
    std::string_view rest = strip_v(text);
    Version v;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.')) {
            if (!is_identifier(id)) return fail();
            v.build.emplace_back(id);
        }
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return fail();
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3 || !number(core[0], v.major) || !number(core[1], v.minor) || !number(core[2], v.patch)) {
        return fail();
    }
    return v;
}

}  // namespace updates
