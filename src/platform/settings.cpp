#include "platform/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/folders.h"
#include "platform/safe_file.h"

namespace platform::settings {
namespace {

enum Field { OpenWindow, AutostartRegistered, WorkstationDeclined, NamesHidden, Zoom, FieldCount };

constexpr const char* KEYS[FieldCount] = {"open_window_at_login", "autostart_registered", "workstation_declined",
                                          "names_hidden_for", "zoom"};

void write_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Reads the settings file's JSON as events: the five known members (or array elements) set fields,
// other members are checked for well-formedness by the parser and skipped. A file nested deeper than
// common::json::MAX_DEPTH is refused like any other unreadable file, skipped member or not.
class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    Settings result;

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool v) override {
        flag_ = v;
        return scalar(Kind::Bool);
    }
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    bool string(string_t& v) override {
        if (in_names_ && depth_ == 2) {
            result.names_hidden_for.push_back(v);
            return true;
        }
        return scalar(Kind::String);
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (depth_ >= MAX_DEPTH) return false;
        if (depth_ == 0) {
            array_form_ = false;
            ++depth_;
            return true;
        }
        if (depth_ == 1 && take_field() != -1) return false;  // no field holds an object
        if (in_names_ && depth_ == 2) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        field_ = -1;
        for (int f = 0; f < FieldCount; ++f) {
            if (k == KEYS[f]) field_ = f;
        }
        if (field_ != -1 && !seen_.insert(field_).second) return false;  // a known key twice
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ >= MAX_DEPTH) return false;
        if (depth_ == 0) {
            array_form_ = true;
            ++depth_;
            return true;
        }
        if (depth_ == 1) {
            int f = take_field();
            if (f == -2) return false;
            if (f == NamesHidden) {
                in_names_ = true;
                ++depth_;
                return true;
            }
            if (f != -1) return false;
        }
        if (in_names_ && depth_ == 2) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1) in_names_ = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { Null, Bool, Number, String };
    static constexpr int MAX_DEPTH = static_cast<int>(common::json::MAX_DEPTH);

    // The field that the value at the top level sets: -1 for a skipped member, -2 when refused.
    int take_field() {
        if (!array_form_) return field_;
        if (index_ >= FieldCount) return -2;
        return index_++;
    }

    bool number(double v) {
        if (depth_ == 1 && !std::isfinite(v)) {
            // A number beyond the range of a double is refused where it sets the zoom.
            int f = take_field();
            if (f != Zoom) return f == -1;
            return false;
        }
        zoom_ = v;
        return scalar(Kind::Number);
    }

    bool scalar(Kind kind) {
        if (depth_ == 0) return false;  // the file must hold an object or an array
        if (depth_ > 1) return !(in_names_ && depth_ == 2);
        switch (take_field()) {
            case -1: return true;
            case OpenWindow:
            case AutostartRegistered:
            case WorkstationDeclined: {
                if (kind != Kind::Bool) return false;
                int f = array_form_ ? index_ - 1 : field_;
                (f == OpenWindow ? result.open_window_at_login
                 : f == AutostartRegistered ? result.autostart_registered
                                            : result.workstation_declined) = flag_;
                return true;
            }
            case Zoom:
                if (kind != Kind::Number) return false;
                result.zoom = zoom_;
                return true;
            default: return false;  // names_hidden_for must be an array; a sixth element is refused
        }
    }

    int depth_ = 0;
    bool array_form_ = false;
    bool in_names_ = false;
    int field_ = -1;
    int index_ = 0;
    bool flag_ = false;
    double zoom_ = 0;
    std::set<int> seen_;
};

}  // namespace

std::string format_zoom(double zoom) {
    // A zoom that is not finite would make the whole file unreadable; the default stands in for it.
    if (!std::isfinite(zoom)) zoom = 1.0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, zoom, std::chars_format::scientific);
    std::string sci(buf, end);  // shortest round-trip digits, "d.ddde±XX"
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exp = std::stoi(sci.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (exp >= -5 && exp <= 15) {
        std::string out;
        if (exp >= 0) {
            std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
            whole.append(exp + 1 - whole.size(), '0');
            std::string frac = digits.size() > static_cast<std::size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
            out = whole + "." + frac;
        } else {
            out = "0." + std::string(-exp - 1, '0') + digits;
        }
        return sign + out;
    }
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return sign + out;
}

std::string to_text(const Settings& s) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = "{\n  \"open_window_at_login\": ";
    out += flag(s.open_window_at_login);
    out += ",\n  \"autostart_registered\": ";
    out += flag(s.autostart_registered);
    out += ",\n  \"workstation_declined\": ";
    out += flag(s.workstation_declined);
    out += ",\n  \"names_hidden_for\": ";
    if (s.names_hidden_for.empty()) {
        out += "[]";
    } else {
        out += "[";
        for (std::size_t i = 0; i < s.names_hidden_for.size(); ++i) {
            out += i ? ",\n    " : "\n    ";
            write_string(out, s.names_hidden_for[i]);
        }
        out += "\n  ]";
    }
    out += ",\n  \"zoom\": ";
    out += format_zoom(s.zoom);
    out += "\n}";
    return out;
}

std::optional<Settings> from_text(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // the parser would skip a byte-order mark
    // The parser would take a NUL byte for the end of the text and leave what follows unread.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // Numbers beyond the range of a double become null, which the reader skips in members it does not know
    // and refuses wherever a field would take it, as it must refuse the number.
    const std::string readable = common::json::overflowing_numbers_as_null(text);
    Reader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(readable, &reader, nlohmann::json::input_format_t::json, true, false);
    } catch (...) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return reader.result;
}

std::string file() {
    return platform::folders::join(platform::folders::app_dir(platform::folders::Kind::Config),
                                   "desktop-settings.json");
}

Settings Settings::load() {
    std::string path = file();
    // The folder as check_dir takes it: the user's own as the user made it, a link to one included; in the
    // private fallback, only a folder of ours that nobody else can write to.
    if (!platform::folders::check_dir(platform::folders::parent_of(path))) return {};
    // A link to a regular file is read through. Why the file cannot be read is never told: the defaults stand
    // in silently.
    auto text = platform::safe_file::read_small(path);
    if (!text) return {};
    return from_text(*text).value_or(Settings{});
}

common::Status Settings::save() const {
    std::string path = file();
    if (auto made = platform::folders::ensure_dir(platform::folders::parent_of(path)); !made) return made;
    return platform::safe_file::write_linked(path, to_text(*this));
}

}  // namespace platform::settings
