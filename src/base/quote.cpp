/*
 * Turns arbitrary bytes into a literal that shows on one line. Each step decodes one character and
 * takes the first branch that fits: invalid byte, quote or backslash, visible character, then the
 * escapes from shortest to longest. Visible text is therefore copied before an escape is
 * considered, and invisible alone decides what needs one.
 */
#include "base/quote.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "base/json_string.hpp"
#include "base/utf8.hpp"

namespace tarn {

namespace {

bool invisible(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
    // The plain space is settled before isSpace, so that only other separators are escaped.
    if (c == 0x20) return false;
    if (utf8::isSpace(c)) return true;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return true;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
    // Masking out the lowest bit catches the last two code points of each plane: 0x1FFFF & 0xFFFE
    // is 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xE0000 && c <= 0xE007F)) return true;
    return false;
}

}  // namespace

std::string quoteLiteral(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        const char32_t c = d.cp;
        if (!d.valid) {
            out += "\\x";
            // Takes the raw byte, as there is no decoded character to show. The cast keeps 0xFF
            // from widening as a negative char.
            hex::appendFixed(out, static_cast<std::uint8_t>(s[i]), 2);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (!invisible(c)) {
            out.append(s.substr(i, d.len));
        } else if (const auto e = json::shortEscape(c, json::Escapes::C); !e.empty()) {
            out += e;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex::appendFixed(out, c, 2);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            hex::appendFixed(out, c, 4);
        } else {
            out += "\\U";
            hex::appendFixed(out, c, 8);
        }
        i += d.len;
    }
    out += '"';
    return out;
}

}  // namespace tarn
