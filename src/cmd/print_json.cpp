#include "cmd/print_json.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "base/json_string.hpp"

namespace tarn::cmd {

namespace {

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// Shortest text that reads back as d: plain decimal, exponent form below 1e-6 and from 1e21
// on, with at least one exponent digit ("1e-7", "1e+21").
Status appendDouble(std::string& out, double d) {
    if (std::isnan(d)) return fail("json: unsupported value: NaN");
    if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    const double a = std::fabs(d);
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific
                                                                    : std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (const std::size_t n = text.size(); exponent && n >= 4 && text[n - 4] == 'e' && text[n - 2] == '0')
        text.erase(n - 2, 1);  // "e-07" -> "e-7"
    out += text;
    return {};
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

Status write(std::string& out, const canon::Value& v, int depth) {
    return std::visit(
        [&](const auto& x) -> Status {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string>) {
                json::appendString(out, x, json::Html::Keep);
            } else if constexpr (std::is_same_v<T, canon::TextNumber>) {
                if (x.text.empty()) out += '0';
                else if (!isJSONNumber(x.text)) return fail("json: invalid number literal " + json::quote(x.text, json::Html::Keep));
                else out += x.text;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return appendDouble(out, x);
            } else if constexpr (std::is_same_v<T, canon::List>) {
                if (x.empty()) {
                    out += "[]";
                    return {};
                }
                out += '[';
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (i) out += ',';
                    newline(out, depth + 1);
                    if (Status s = write(out, x[i], depth + 1); !s) return s;
                }
                newline(out, depth);
                out += ']';
            } else {
                static_assert(std::is_same_v<T, canon::Map>);
                if (x.empty()) {
                    out += "{}";
                    return {};
                }
                out += '{';
                bool first = true;
                for (const auto& [key, member] : x) {  // std::map: byte order
                    if (!first) out += ',';
                    first = false;
                    newline(out, depth + 1);
                    json::appendString(out, key, json::Html::Keep);
                    out += ": ";
                    if (Status s = write(out, member, depth + 1); !s) return s;
                }
                newline(out, depth);
                out += '}';
            }
            return {};
        },
        v.v);
}

}  // namespace

Result<std::string> indentedJSON(const canon::Value& v) {
    std::string out;
    if (Status s = write(out, v, 0); !s) return fail(s.error());
    out += '\n';
    return out;
}

}  // namespace tarn::cmd
