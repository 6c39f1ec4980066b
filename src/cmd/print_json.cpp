/*
 * Turns a canon::Value tree into indented JSON text. One recursive visitor walks the value and
 * emits through a single writer shared by reference at every depth, so output order is visit
 * order. Numbers held as text are checked against the JSON grammar and pass through unchanged,
 * while doubles are formatted here. The first failure stops the walk and travels up through every
 * open level, and the text is taken from the writer only after the whole tree succeeded.
 */
#include "cmd/print_json.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "base/json_string.hpp"
#include "base/json_writer.hpp"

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
    // A leading zero ends the integer part: for "01" the scan stops at i = 1, no later branch
    // takes the '1', and the final length check refuses it.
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
Result<std::string> doubleText(double d) {
    if (std::isnan(d)) return fail("json: unsupported value: NaN");
    if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    const double a = std::fabs(d);
    // Zero is also below 1e-6 and has to be kept out of the exponent form; -0.0 therefore comes
    // out as "-0".
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific
                                                                    : std::chars_format::fixed);
    std::string text(buf, r.ptr);
    // to_chars writes at least two exponent digits. For "1e-07" n is 5, text[1] is 'e' and text[3]
    // is '0', so the zero goes; "1e+21" has '2' there and stays.
    if (const std::size_t n = text.size(); exponent && n >= 4 && text[n - 4] == 'e' && text[n - 2] == '0')
        text.erase(n - 2, 1);  // "e-07" -> "e-7"
    return text;
}

Status write(json::IndentedWriter& out, const canon::Value& v) {
    return std::visit(
        [&](const auto& x) -> Status {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                out.boolean(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.string(x);
            } else if constexpr (std::is_same_v<T, canon::TextNumber>) {
                // Empty text is written as zero and has to be caught first, since the grammar
                // check refuses an empty string.
                if (x.text.empty()) out.number("0");
                else if (!isJSONNumber(x.text)) return fail("json: invalid number literal " + json::quote(x.text, json::Html::Keep));
                else out.number(x.text);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.integer(x);
            } else if constexpr (std::is_same_v<T, double>) {
                auto text = doubleText(x);
                if (!text) return fail(text.error());
                out.number(*text);
            } else if constexpr (std::is_same_v<T, canon::List>) {
                out.beginArray();
                for (const canon::Value& element : x)
                    if (Status s = write(out, element); !s) return s;
                out.endArray();
            } else {
                // A new alternative in canon::Value without a branch above stops the build here
                // instead of being written as a map.
                static_assert(std::is_same_v<T, canon::Map>);
                out.beginObject();
                for (const auto& [key, member] : x) {  // std::map: byte order
                    out.key(key);
                    if (Status s = write(out, member); !s) return s;
                }
                out.endObject();
            }
            return {};
        },
        v.v);
}

}  // namespace

Result<std::string> indentedJSON(const canon::Value& v) {
    json::IndentedWriter out(json::Html::Keep);
    if (Status s = write(out, v); !s) return fail(s.error());
    return out.finish();
}

}  // namespace tarn::cmd
