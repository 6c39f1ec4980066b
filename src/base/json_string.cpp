#include "base/json_string.hpp"

#include "base/utf8.hpp"

namespace tarn::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendU4(std::string& out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}
}  // namespace

void appendString(std::string& out, std::string_view s, Html html) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&':
                    if (html == Html::Escape) appendU4(out, c);
                    else out += static_cast<char>(c);
                    break;
                default:
                    if (c < 0x20) appendU4(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(s, i);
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
