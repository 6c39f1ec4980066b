#pragma once
#include <string>
#include <string_view>

namespace tarn::json {

enum class Html { Escape, Keep };

// Appends s as a quoted JSON string the way the agent's files and signed texts need it:
// \" \\ \b \f \n \r \t, other control characters as \u00xx (lower-case hex), U+2028 and
// U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as \ufffd, everything else raw UTF-8.
// With Html::Escape the characters < > & become \u003c \u003e \u0026 as well.
void appendString(std::string& out, std::string_view s, Html html);
std::string quote(std::string_view s, Html html);

// Which short backslash escapes a quoting rule has for control characters: JSON's \b \f \n \r \t,
// or C's, which adds \a and \v.
enum class Escapes { Json, C };
// The two-character escape of c ("\\n"), empty when the rule has none for it.
std::string_view shortEscape(char32_t c, Escapes rule);

}  // namespace tarn::json
