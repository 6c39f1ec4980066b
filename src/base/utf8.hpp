#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. A byte that does not start a complete, valid, shortest-form
// sequence decodes as U+FFFD with length 1, so every invalid byte counts once.
struct Decoded {
    char32_t cp;
    std::size_t len;
    bool valid;
};
Decoded decode(std::string_view s, std::size_t i);
// Decodes the code point that ends at s[end-1] (same rules, scanning backwards).
Decoded decodeLast(std::string_view s, std::size_t end);

void append(std::string& out, char32_t cp);
bool isValid(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string toValid(std::string_view s);
std::size_t countCodePoints(std::string_view s);

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp);
std::string_view trimSpace(std::string_view s);

// C0 (U+0000..U+001F), DEL (U+007F) and C1 (U+0080..U+009F).
bool isControl(char32_t cp);
// s for one line of a file, a log or a terminal: CR and LF become spaces and every other control
// character is dropped (no escape sequence survives); invalid bytes are left as they are.
std::string withoutControls(std::string_view s);

// A JSON member name folded for case-blind matching against our own (ASCII) member names:
// A-Z lowered, U+017F (long s) to s and U+212A (Kelvin sign) to k, the only other code points
// that fold onto ASCII letters.
std::string foldKey(std::string_view key);

// ASCII case forms; every other byte is left as it is.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

}  // namespace tarn::utf8
