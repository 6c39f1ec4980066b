/*
 * Decodes, encodes and filters UTF-8 text. Most of it goes through decode, which needs an index
 * inside the text and reports a length of at least one even for bad input, so the loops that add
 * this length always finish. An invalid byte is a unit of its own: toValid replaces it,
 * countCodePoints counts it and withoutControls keeps it. The ASCII case functions work on bytes
 * and skip decoding.
 */
#include "base/utf8.hpp"

namespace tarn::utf8 {

Decoded decode(std::string_view s, std::size_t i) {
    // The cast matters: char may be signed, and bytes from 0x80 up would then be negative in the
    // range tests.
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c0 = b(i);
    if (c0 < 0x80) return {c0, 1, true};
    const Decoded bad{kReplacement, 1, false};
    std::size_t need;
    char32_t cp;
    char32_t min;
    // C0, C1 and F5 to FF can start no valid sequence, so they are left out. need counts the
    // continuation bytes, and min is the smallest code point that requires that length.
    if (c0 >= 0xC2 && c0 <= 0xDF) { need = 1; cp = c0 & 0x1F; min = 0x80; }
    else if (c0 >= 0xE0 && c0 <= 0xEF) { need = 2; cp = c0 & 0x0F; min = 0x800; }
    else if (c0 >= 0xF0 && c0 <= 0xF4) { need = 3; cp = c0 & 0x07; min = 0x10000; }
    else return bad;
    // i + need is the index of the last byte, so it must be below the size.
    if (i + need >= s.size()) return bad;
    for (std::size_t k = 1; k <= need; ++k) {
        const std::uint8_t c = b(i + k);
        if ((c & 0xC0) != 0x80) return bad;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses what the lead byte let through: E0 80 80 is overlong, ED A0 80 gives the surrogate
    // U+D800, and F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, need + 1, true};
}

Decoded decodeLast(std::string_view s, std::size_t end) {
    // Look back at most four bytes for a lead byte whose sequence ends exactly at `end`.
    std::size_t start = end - 1;
    // end must be at least 1. The limit lets start go back to end - 4, enough for the longest
    // sequence.
    const std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    Decoded d = decode(s, start);
    if (start + d.len == end && d.valid) return d;
    return {kReplacement, 1, false};
}

// cp is written without a range check. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string toValid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        if (d.valid) out.append(s.substr(i, d.len));
        else append(out, kReplacement);
        i += d.len;
    }
    return out;
}

std::size_t countCodePoints(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
    return n;
}

bool isSpace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Decoded d = decode(s, begin);
        if (!d.valid || !isSpace(d.cp)) break;
        begin += d.len;
    }
    std::size_t end = s.size();
    // Keeping end above begin means decodeLast never gets 0, and text made only of spaces ends up
    // empty.
    while (end > begin) {
        const Decoded d = decodeLast(s, end);
        if (!d.valid || !isSpace(d.cp)) break;
        end -= d.len;
    }
    return s.substr(begin, end - begin);
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string withoutControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        if (d.valid && (d.cp == '\r' || d.cp == '\n')) out += ' ';
        else if (!d.valid || !isControl(d.cp)) out.append(s.substr(i, d.len));
        i += d.len;
    }
    return out;
}

std::string foldKey(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size();) {
        const Decoded d = decode(key, i);
        char32_t cp = d.cp;
        if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
        else if (cp == 0x017F) cp = U's';
        else if (cp == 0x212A) cp = U'k';
        // An invalid byte is written as U+FFFD, three bytes, so the result can be longer than the
        // key.
        append(out, cp);
        i += d.len;
    }
    return out;
}

std::string asciiLower(std::string_view s) {
    std::string out{s};
    // Working on bytes is enough: the bytes of a multi-byte sequence are 0x80 or above and never
    // match a letter.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out{s};
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace tarn::utf8
