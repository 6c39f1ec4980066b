/*
 * Builds JSON strings in a single pass over the bytes: ASCII goes through a switch, and anything
 * from 0x80 up through utf8::decode. appendString writes to the end of the caller's buffer, and
 * quote runs the same pass into a new string. The loop advances by one byte or by the decoded
 * length, so multi-byte characters are copied whole.
 */
#include "base/json_string.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tarn::json {

namespace {
void appendU4(std::string& out, unsigned v) {
    out += "\\u";
    hex::appendFixed(out, v, 4);
}
}  // namespace

std::string_view shortEscape(char32_t c, Escapes rule) {
    switch (c) {
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\a': return rule == Escapes::C ? "\\a" : "";
        case '\v': return rule == Escapes::C ? "\\v" : "";
        default: return "";
    }
}

void appendString(std::string& out, std::string_view s, Html html) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '<': case '>': case '&':
                    if (html == Html::Escape) appendU4(out, c);
                    else out += static_cast<char>(c);
                    break;
                default:
                    if (const auto e = shortEscape(c, Escapes::Json); !e.empty()) out += e;
                    else if (c < 0x20) appendU4(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(s, i);
        // JSON allows these two raw, but JavaScript counts them as line terminators.
        if (!d.valid) out += "\\ufffd";
        else if (d.cp == 0x2028 || d.cp == 0x2029) appendU4(out, d.cp);
        else out.append(s.substr(i, d.len));
        i += d.len;
    }
    out += '"';
}

std::string quote(std::string_view s, Html html) {
    std::string out;
    out.reserve(s.size() + 2);
    appendString(out, s, html);
    return out;
}

}  // namespace tarn::json
